# Bootstrap script: the first import through the import manager, so that the
# owners of sys.path are built and codecs is at hand before the application.
import codecs
