# Bootstrap script: run the `_pymain` module's start-up (see there) in the
# program's stead or before it.  It defines nothing in __main__, and the
# module leaves sys.modules, so the program sees neither.
__import__('sys').modules.pop('_pymain').run()
