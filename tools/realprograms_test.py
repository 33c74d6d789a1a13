"""Real programs on real libraries from Debian, packed as a user packs them.

Each program is packed once per session (all side by side) with only the
flags a user would need, none for most, and must print exactly what
`/usr/bin/python3` prints for it: with the system's Python hidden, and in the
minimal Debian system that has no Python at all.  The portable column packs
each one again with --portable (on Debian 11, its extension modules rebuilt
there) and runs it in a minimal Debian 11.
"""

import concurrent.futures
import os
import shutil
import struct
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import pack
import testkit

PACK = Path(__file__).with_name("pack.py")
TIMEOUT = 120


@dataclass
class Program:
    """A program, how it is packed, and the runs that must match python3's."""

    files: dict = field(default_factory=dict)    # relative path -> source
    flags: list = field(default_factory=list)    # pack.py flags besides the script and -o
    runs: list = field(default_factory=lambda: [[]])   # argument lists
    python: list = field(default_factory=lambda: ["main.py"])  # what python3 runs instead
    inputs: list = field(default_factory=list)   # files of `files` the runs read
    # False where --portable may refuse it: an extension module that cannot be
    # rebuilt on Debian 11 (its source cannot be fetched, or Debian 11 lacks
    # what its build needs) must then stop the pack with the reason.  A text
    # says why its portable result is known not to work yet.
    portable: bool | str = True
    # It reads its data files by path, which a machine without them gets only
    # once packages' data files are on disk beside their modules.
    on_disk: bool = False
    # Why the portable column cannot run it at all, when it cannot.
    not_portable: str = ""


def _src(text):
    return textwrap.dedent(text).lstrip()


PROGRAMS = {
    "pygments": Program({"main.py": _src("""
        import importlib.metadata
        from pygments import highlight
        from pygments.lexers import get_lexer_by_name, guess_lexer_for_filename
        from pygments.formatters import get_formatter_by_name
        from pygments.styles import get_style_by_name
        code = "def f(x):\\n    return x + 1\\n"
        print(highlight(code, get_lexer_by_name("python"), get_formatter_by_name("html")))
        print(highlight("SELECT 1;", guess_lexer_for_filename("q.sql", "SELECT 1;"),
                        get_formatter_by_name("terminal256", style="monokai")))
        print(get_style_by_name("emacs").background_color)
        print(importlib.metadata.version("pygments"),
              [ep.value for ep in importlib.metadata.entry_points(group="console_scripts")
               if ep.name == "pygmentize"])
        """)}),
    "requests": Program({"main.py": _src("""
        import http.server, threading
        import requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = ("path=" + self.path).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        session = requests.Session()
        session.trust_env = False
        reply = session.get(f"http://127.0.0.1:{server.server_port}/x", params={"q": "a b"},
                            timeout=30)
        print(reply.status_code, reply.text, reply.headers["Content-Length"])
        print(requests.Request("POST", "http://h.invalid/", json={"a": 1}).prepare().body)
        print(requests.utils.requote_uri("http://h/a b"), requests.__version__)
        server.shutdown()
        """)}, portable=False),   # urllib3 takes python3-brotli's extension module along
    "rich": Program({"main.py": _src("""
        from rich.console import Console
        from rich.panel import Panel
        from rich.syntax import Syntax
        from rich.table import Table
        console = Console(width=60, force_terminal=True, color_system="256", legacy_windows=False)
        table = Table(title="Sizes")
        table.add_column("name")
        table.add_column("bytes", justify="right")
        table.add_row("a.bin", "1 024")
        console.print(table)
        console.print(Panel("[bold red]boxed[/] :thumbs_up:"))
        console.print(Syntax("x = [1, 2]", "python", theme="monokai"))
        """)}),
    "click": Program({"main.py": _src("""
        import click

        @click.command()
        @click.version_option(package_name="click", prog_name="demo")
        @click.option("--count", default=1, type=int, help="how many times")
        @click.argument("name")
        def main(count, name):
            for _ in range(count):
                click.echo(f"hello {name}")

        main(prog_name="demo")
        """)}, runs=[["--count", "2", "world"], ["--version"], ["--help"], []]),
    "numpy": Program({"main.py": _src("""
        import numpy as np
        a = np.arange(6, dtype=float).reshape(2, 3)
        print(a @ a.T)
        print(np.linalg.inv(np.array([[2.0, 1.0], [1.0, 3.0]])))
        print(np.fft.fft(np.ones(4)).real)
        print(np.random.default_rng(42).integers(0, 100, 5), np.__version__)
        """)}, portable=False),
    "lxml": Program({"main.py": _src("""
        from lxml import etree, html
        root = etree.fromstring("<a><b id='1'>x</b><b id='2'>y</b></a>")
        print([b.get("id") for b in root.findall("b")], root.xpath("string(//b[2])"))
        print(etree.tostring(root, pretty_print=True).decode())
        doc = html.fromstring("<p>Hi <a href='/x'>there</a></p>")
        print(doc.text_content(), [link[2] for link in doc.iterlinks()])
        """)}),
    "cryptography": Program({"main.py": _src("""
        import cryptography
        from cryptography.fernet import Fernet
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
        digest = hashes.Hash(hashes.SHA256())
        digest.update(b"abc")
        print(digest.finalize().hex())
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"s", info=b"i").derive(b"k")
        print(key.hex(), AESGCM(key).encrypt(bytes(12), b"data", None).hex())
        token = Fernet(Fernet.generate_key())
        print(token.decrypt(token.encrypt(b"secret")), cryptography.__version__)
        """)}),
    "pillow": Program({"main.py": _src("""
        import io
        from PIL import Image, features
        Image.init()
        print(sorted(Image.SAVE))
        image = Image.new("RGB", (16, 8), (200, 10, 10))
        for fmt in ["PNG", "JPEG", "WEBP", "JPEG2000", "GIF", "TIFF", "BMP"]:
            buf = io.BytesIO()
            image.save(buf, fmt)
            buf.seek(0)
            back = Image.open(buf)
            back.load()
            print(fmt, back.format, back.size, back.mode)
        print(features.check("webp"), features.check("jpg_2000"), features.check("zlib"))
        """)}),
    # Libraries that import their plugins by computed names (rules pack them), and
    # one whose optional integrations (tqdm.pandas(), tqdm.gui) must stay out.
    "tqdm": Program({"main.py": _src("""
        import io
        from tqdm import tqdm, trange
        from tqdm.contrib import tenumerate
        out = io.StringIO()
        for _ in tqdm(range(5), file=out, ascii=True, mininterval=0,
                      bar_format="{l_bar}{bar:10}| {n_fmt}/{total_fmt}"):
            pass
        print(repr(out.getvalue().split("\\r")[-1]))
        print(tqdm.format_sizeof(123456789, "B", 1024), tqdm.format_interval(3725))
        print(list(tenumerate("ab", file=io.StringIO())), sum(trange(4, file=io.StringIO())))
        """)}),
    "docutils": Program({"main.py": _src("""
        from docutils.core import publish_string
        source = \"\"\"Title
        =====

        Some *emphasis*, ``code`` and a reference_.

        .. _reference: https://example.invalid/

        .. note:: A note.
        \"\"\"
        for writer in ("pseudoxml", "xml", "manpage"):
            print(publish_string(source, writer_name=writer,
                                 settings_overrides={"language_code": "de", "report_level": 5,
                                                     "output_encoding": "unicode"}))
        """)}),
    "markdown": Program({"main.py": _src("""
        import markdown
        text = "# Title\\n\\n[TOC]\\n\\n| a | b |\\n|---|---|\\n| 1 | 2 |\\n\\n" \\
               "Text[^1] and *HTML*.\\n\\n*[HTML]: Hyper Text\\n\\n[^1]: A footnote.\\n"
        print(markdown.markdown(text, extensions=["tables", "toc", "footnotes",
                                                  "markdown.extensions.abbr"]))
        print(markdown.markdown("Term\\n:   Definition\\n", extensions=["extra"]))
        """)}),
    "sqlalchemy": Program({"main.py": _src("""
        from sqlalchemy import Column, Integer, MetaData, String, Table, create_engine, select
        from sqlalchemy import text
        engine = create_engine("sqlite://")
        meta = MetaData()
        table = Table("t", meta, Column("id", Integer, primary_key=True), Column("name", String))
        meta.create_all(engine)
        with engine.begin() as conn:
            conn.execute(table.insert(), [{"name": "a"}, {"name": "b"}])
            print(conn.execute(select(table.c.name).order_by(table.c.id.desc())).all())
            print(conn.execute(text("select sqlite_version() is not null")).scalar())
        print(engine.dialect.name, engine.dialect.driver)
        """)}, portable=False),   # greenlet's extension: its source cannot be fetched here
    "pyserial": Program({"main.py": _src("""
        import socket, threading
        import serial
        port = serial.serial_for_url("loop://", timeout=1)
        port.write(b"hello\\n")
        print(port.readline(), serial.__version__)
        listener = socket.create_server(("127.0.0.1", 0))
        def echo():
            conn, _ = listener.accept()
            conn.sendall(conn.recv(100).upper())
            conn.close()
        threading.Thread(target=echo, daemon=True).start()
        remote = serial.serial_for_url(f"socket://127.0.0.1:{listener.getsockname()[1]}",
                                       timeout=30)
        remote.write(b"over tcp\\n")
        print(remote.readline(), type(remote).__module__)
        """)}),
    # Charset detection names its codecs at run time: every codec must be there.
    "chardet": Program({"main.py": _src("""
        import chardet
        samples = ["日本語のテキストです。これは文字コードの判定のための文章です。",
                   "这是一个用于测试字符编码检测的中文句子。它有足够的长度。",
                   "한국어 문장입니다. 문자 인코딩을 감지하기 위한 테스트입니다."]
        for text, codec in zip(samples, ["shift_jis", "gb2312", "euc-kr"]):
            data = text.encode(codec)
            found = chardet.detect(data)
            print(found["encoding"], data.decode(found["encoding"]) == text)
        """)}),
    # Data that Debian moved out of the library: Tcl's library, matplotlib's fonts.
    "tcl": Program({"main.py": _src("""
        import tkinter
        tcl = tkinter.Tcl()
        print(tcl.eval("string toupper hello"), tcl.eval("info patchlevel"))
        print(tcl.eval("clock format 0 -gmt 1 -format %Y"), tcl.eval("lsort {b c a}"))
        """)}, portable="the interpreter built on Debian 11 has no _tkinter"),
    "matplotlib": Program({"main.py": _src("""
        import hashlib
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(2, 1.5), dpi=50)
        ax.plot([0, 1, 2], [2, 0, 1])
        ax.set_title("tiny")
        fig.canvas.draw()
        print(fig.canvas.get_width_height(),
              hashlib.sha256(bytes(fig.canvas.buffer_rgba())).hexdigest())
        print(matplotlib.get_backend(), matplotlib.__version__)
        """)}, portable=False),   # numpy: its source cannot be fetched here
    # The standard library's data and metadata readers over a package of the program.
    "resources": Program({
        "main.py": _src("""
            import datetime, importlib.metadata, importlib.resources as res, json, pkgutil, sys
            import zoneinfo
            import mypkg, mypkg.sub
            print(json.loads(res.files("mypkg").joinpath("data/table.json").read_text()))
            print(sorted(p.name for p in res.files("mypkg").iterdir()
                         if p.name in ("data", "sub") or p.name.endswith(".json")))
            with res.as_file(res.files("mypkg.sub") / "notes.txt") as path:
                print(open(path).read())
            print(pkgutil.get_data("mypkg", "data/table.json"))
            print(mypkg.__spec__.loader.get_resource_reader("mypkg")
                  .open_resource("data/table.json").read())
            print(res.read_text("mypkg.sub", "notes.txt"))
            # Packed with --add-data assets:mypkg/extra; beside the script otherwise.
            if getattr(sys, "frozen", False):
                print(res.files("mypkg").joinpath("extra/added.txt").read_text())
            else:
                print(open("assets/added.txt").read())
            print(zoneinfo.ZoneInfo("Europe/Paris").utcoffset(datetime.datetime(2024, 1, 1)))
            from six.moves import urllib_parse
            import six.moves.urllib.parse as parse
            print(urllib_parse.quote("a b"), parse.unquote("a%20b"))
            print(importlib.metadata.version("six"), importlib.metadata.metadata("six")["Name"])
            import rich
            print(sorted((f.name, len(f.read_text())) for f in importlib.metadata.files("rich")
                         if f.name in ("METADATA", "WHEEL", "py.typed")))
            """),
        "mypkg/__init__.py": "",
        "mypkg/data/table.json": '{"k": [1, 2]}',
        "mypkg/sub/__init__.py": "",
        "mypkg/sub/notes.txt": "notes\n",
        "assets/added.txt": "added\n",
    }, flags=["--add-data", "assets:mypkg/extra"]),
    # Programs that are a module or an installed console script.
    "module": Program(flags=["-m", "json.tool"], runs=[["--sort-keys", "data.json"]],
                      files={"data.json": '{"b": [1, 2], "a": "x"}'},
                      python=["-m", "json.tool"], inputs=["data.json"]),
    "package-module": Program({
        "app/__init__.py": "",
        "app/__main__.py": "import sys\nfrom . import util\nprint(util.X, __name__, __package__, "
                           "sys.argv[1:])\n",
        "app/util.py": "X = 'util'\n",
    }, flags=["-m", "app"], python=["-m", "app"], runs=[["a", "b"]]),
    "console-script": Program(flags=["--console-script", "pygmentize"],
                              runs=[["-V"], ["-l", "python", "-f", "html", "code.py"]],
                              files={"code.py": "print('hi')\n"},
                              python=["/usr/bin/pygmentize"], inputs=["code.py"]),
}


# Programs whose libraries find modules, plugins, files and distributions as
# python3 gives them: a failed import that is tried again, plugins listed
# with pkgutil from a package's directory, pkg_resources' distributions and
# files, setuptools with its own distutils.
PROGRAMS.update({
    "import-retried": Program({"main.py": _src("""
        import requests
        # requests tried this import already, and it failed: PySocks is missing.
        for attempt in (1, 2):
            try:
                from urllib3.contrib.socks import SOCKSProxyManager
                print(attempt, "SOCKS proxies:", SOCKSProxyManager.__name__)
            except ImportError as error:
                print(attempt, "no SOCKS proxies without", error.name)
        try:
            requests.get("http://127.0.0.1:9/", proxies={"http": "socks5://127.0.0.1:9"},
                         timeout=5)
        except requests.exceptions.InvalidSchema as error:
            print(error)
        """)}, portable=False),   # requests: urllib3 takes python3-brotli's extension module along
    "pkg-resources": Program({
        "main.py": _src("""
            import importlib.resources, os, pkgutil
            import pkg_resources
            import fs, pygments, six
            import mypkg, mypkg.plugin, mypkg.sub
            from fs.opener import registry
            with fs.open_fs("mem://") as mem:
                mem.makedir("d")
                mem.writetext("d/a.txt", "text")
                print(mem.listdir("/"), mem.readtext("d/a.txt"), sorted(registry.protocols))
            print(pkg_resources.get_distribution("six").version, [str(d) for d in
                  pkg_resources.require("fs")])
            print(sorted(ep.name for ep in pkg_resources.iter_entry_points("console_scripts")
                         if ep.dist.project_name == "Pygments"))
            path = pkg_resources.resource_filename("mypkg", "data/table.json")
            print(os.path.basename(path), open(path).read())
            print(sorted(os.listdir(pkg_resources.resource_filename("mypkg", "data"))))
            print(pkg_resources.resource_string("mypkg", "data/table.json"),
                  pkg_resources.resource_isdir("mypkg", "data"),
                  pkg_resources.resource_exists("mypkg", "data/none.json"),
                  pkg_resources.resource_listdir("mypkg", "data"))
            print([m.name for m in pkgutil.iter_modules(mypkg.__path__)])
            print(sorted(p.name for p in importlib.resources.files(mypkg).iterdir()
                         if p.name != "__pycache__"))
            print(importlib.resources.files(mypkg).joinpath("plugin.py").read_text())
            """),
        "mypkg/__init__.py": "",
        "mypkg/plugin.py": "NAME = 'plugin'\n",
        "mypkg/sub/__init__.py": "",
        "mypkg/data/table.json": '{"k": [1, 2]}',
    }),
    "setuptools": Program({"main.py": _src("""
        import os, tempfile
        import setuptools
        import distutils.core, distutils.util
        from pkg_resources import parse_version
        print(setuptools.__version__, os.path.basename(os.path.dirname(distutils.core.__file__)))
        with tempfile.TemporaryDirectory() as top:
            for package in ("app", "app/sub", "notes"):
                os.makedirs(os.path.join(top, package))
            for package in ("app", "app/sub"):
                open(os.path.join(top, package, "__init__.py"), "w").close()
            print(setuptools.find_packages(top))
        print(distutils.util.strtobool("yes"), parse_version("1.10") > parse_version("1.9"))
        setuptools.setup(name="demo", version="1.2", script_args=["--name", "--version"])
        """)}, portable=False),   # the collection reaches numpy, whose extension cannot be rebuilt here
    # Django finds its commands with pkgutil in its package's directory; they
    # are imported by name, so the package of commands is packed whole.
    "django-commands": Program({"main.py": _src("""
        import sys
        from django.core import management
        management.execute_from_command_line(["django-admin", *sys.argv[1:]])
        """)},
        runs=[["help", "--commands"], ["help", "check"]]),
})


def _mo(messages: dict) -> bytes:
    # A GNU message catalogue as msgfmt writes it: {msgid: msgstr}, plural
    # forms joined by NUL, the header under "".
    keys = sorted(messages)
    ids = [k.encode() for k in keys]
    strs = [messages[k].encode() for k in keys]
    start = 28 + 16 * len(keys)
    table, blob = [], b""
    for text in ids + strs:
        table.append((len(text), start + len(blob)))
        blob += text + b"\0"
    header = struct.pack("<7I", 0x950412DE, 0, len(keys), 28, 28 + 8 * len(keys), 0, 0)
    return header + b"".join(struct.pack("<2I", *entry) for entry in table) + blob


_CATALOGUE_HEADER = ("Content-Type: text/plain; charset=UTF-8\n"
                     "Plural-Forms: nplurals=2; plural=(n != 1);\n")

# Programs whose libraries read their packages' files by path, beside their
# __file__: templates and static files, catalogues, locale data, a grammar
# and a test's own directories, all from the package's file tree.
PROGRAMS.update({
    "babel": Program({"main.py": _src("""
        import datetime
        from babel import Locale, dates, numbers
        day = datetime.date(2024, 3, 9)
        for name in ("de_DE", "fr_FR", "ja_JP", "ar_EG"):
            locale = Locale.parse(name)
            print(locale.display_name, locale.territories["US"], locale.first_week_day,
                  dates.format_date(day, format="full", locale=name),
                  numbers.format_currency(1234.5, "EUR", locale=name),
                  numbers.format_decimal(0.25, locale=name))
        print(sorted(Locale("en").languages)[:5], len(Locale("de").territories))
        """)}),
    "flask": Program({
        "main.py": _src("""
            from webapp import app
            client = app.test_client()
            page = client.get("/hello/world")
            print(page.status_code, page.mimetype, page.get_data(as_text=True))
            with client.get("/static/style.css") as style:
                print(style.status_code, style.mimetype, style.get_data(as_text=True))
            print(client.get("/static/missing.css").status_code,
                  sorted(app.jinja_env.list_templates()))
            """),
        "webapp/__init__.py": _src("""
            from flask import Flask, render_template
            app = Flask(__name__)

            @app.route("/hello/<name>")
            def hello(name):
                return render_template("page.html", name=name)
            """),
        "webapp/templates/base.html": "<html><body>{% block body %}{% endblock %}</body></html>\n",
        "webapp/templates/page.html": '{% extends "base.html" %}'
                                      "{% block body %}<p>Hello {{ name }}</p>{% endblock %}\n",
        "webapp/static/style.css": "p { color: teal; }\n",
    }),
    "jinja2-package-loader": Program({
        "main.py": _src("""
            from jinja2 import Environment, PackageLoader, select_autoescape
            import reports
            env = Environment(loader=PackageLoader("reports"), autoescape=select_autoescape())
            print(env.list_templates())
            print(env.get_template("list.html").render(items=["a<b", "c&d"]))
            print(env.get_template("mail/plain.txt").render(name="Ann"))
            """),
        "reports/__init__.py": "",
        "reports/templates/base.html": "<ul>{% block items %}{% endblock %}</ul>\n",
        "reports/templates/list.html": '{% extends "base.html" %}{% block items %}'
                                       "{% for i in items %}<li>{{ i }}</li>{% endfor %}"
                                       "{% endblock %}\n",
        "reports/templates/mail/plain.txt": "Dear {{ name }},\n",
    }),
    "gettext": Program({
        "main.py": _src("""
            import gettext, os
            import greeter
            print(greeter.greet("de"), "|", greeter.greet("fr"), "|", greeter.greet("xx"))
            print(greeter.files(3, "de"), "|", greeter.files(1, "fr"))
            print(os.path.relpath(gettext.find("greeter", greeter.LOCALE, ["de"]), greeter.LOCALE))
            """),
        "greeter/__init__.py": _src("""
            import gettext, os
            LOCALE = os.path.join(os.path.dirname(__file__), "locale")

            def _catalogue(language):
                return gettext.translation("greeter", LOCALE, [language], fallback=True)

            def greet(language):
                return _catalogue(language).gettext("Hello, world")

            def files(n, language):
                return _catalogue(language).ngettext("{} file", "{} files", n).format(n)
            """),
        "greeter/locale/de/LC_MESSAGES/greeter.mo": _mo({
            "": _CATALOGUE_HEADER, "Hello, world": "Hallo, Welt",
            "{} file\0{} files": "{} Datei\0{} Dateien"}),
        "greeter/locale/fr/LC_MESSAGES/greeter.mo": _mo({
            "": _CATALOGUE_HEADER, "Hello, world": "Bonjour, le monde",
            "{} file\0{} files": "{} fichier\0{} fichiers"}),
    }),
    # lib2to3 reads its grammar beside its own __file__ and lists its fixers
    # by their source files; the fixers are imported by computed names.
    "lib2to3": Program({"main.py": _src("""
        import warnings
        warnings.simplefilter("ignore")
        from lib2to3 import refactor
        fixers = refactor.get_fixers_from_package("lib2to3.fixes")
        print(len(fixers), fixers[:3])
        tool = refactor.RefactoringTool(["lib2to3.fixes.fix_print", "lib2to3.fixes.fix_dict",
                                         "lib2to3.fixes.fix_except"])
        print(tool.refactor_string("print 'hi'\\nfor k in d.keys(): pass\\n"
                                   "try: x\\nexcept E, e: pass\\n", "<demo>"), end="")
        """)}),
    # CPython's own tests: test_contextlib changes into the test package's
    # data directories, found beside its __file__.
    "stdlib-test": Program({"main.py": _src("""
        import unittest
        # Imported by code the tests compile and run, which no reading sees.
        import __future__
        from test import test_contextlib
        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromModule(test_contextlib).run(result)
        print(result.testsRun, len(result.skipped),
              sorted(test.id() for test, _ in result.failures + result.errors))
        """)}, not_portable="the interpreter built on Debian 11 has no test suite "
                            "(--disable-test-modules)"),
})


def _pack_one(root: Path, name: str, portable=False):
    program = PROGRAMS[name]
    src = root / name / "src"
    for rel, text in program.files.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            (src / rel).write_bytes(text)
        else:
            (src / rel).write_text(text)
    src.mkdir(parents=True, exist_ok=True)
    out = root / name / "bin" / "prog"
    out.parent.mkdir(parents=True)
    script = [] if program.flags[:1] in (["-m"], ["--console-script"]) else ["main.py"]
    flags = program.flags + (["--portable"] if portable else ["--launcher", testkit.LAUNCHER])
    result = testkit.run([testkit.PYTHON, PACK, *script, *flags, "-o", out],
                         timeout=1800 if portable else 600, cwd=src)
    return src, out, result


@pytest.fixture(scope="session")
def packed(tmp_path_factory):
    """Every program of PROGRAMS packed, side by side: {name: (source dir, executable, result)}."""
    testkit.require_launcher()
    root = tmp_path_factory.mktemp("real")
    with concurrent.futures.ThreadPoolExecutor(len(PROGRAMS)) as pool:
        futures = {name: pool.submit(_pack_one, root, name) for name in PROGRAMS}
        return {name: future.result() for name, future in futures.items()}


@pytest.fixture(scope="session")
def packed_portable(tmp_path_factory):
    """Every program of PROGRAMS packed with --portable, side by side, as `packed` has them."""
    testkit.require_launcher()
    if os.geteuid() != 0:
        testkit.unavailable("--portable needs root (chroot, mounts)")
    root = tmp_path_factory.mktemp("portable")
    with concurrent.futures.ThreadPoolExecutor(len(PROGRAMS)) as pool:
        futures = {name: pool.submit(_pack_one, root, name, True) for name in PROGRAMS}
        return {name: future.result() for name, future in futures.items()}


def _check(name, packed, runner):
    src, exe, result = packed[name]
    assert result.returncode == 0, result.stderr.decode()
    for run in PROGRAMS[name].runs:
        want = testkit.run([testkit.PYTHON, *PROGRAMS[name].python, *run], timeout=TIMEOUT,
                           cwd=src)
        got = runner(exe, src, run)
        assert got.stdout.decode() == want.stdout.decode(), got.stderr.decode()
        assert got.returncode == want.returncode, got.stderr.decode()


@pytest.mark.parametrize("name", PROGRAMS)
def test_matches_python_with_python_hidden(packed, name):
    def hidden(exe, src, run):
        return testkit.run(testkit.hidden_python_command([exe, *run]),
                           timeout=TIMEOUT, cwd=src)
    _check(name, packed, hidden)


@pytest.mark.parametrize("name", [pytest.param(name, marks=pytest.mark.xfail(
    strict=True, reason="reads its data files by path")) if program.on_disk else name
    for name, program in PROGRAMS.items()])
def test_reads_nothing_of_this_machine(packed, name):
    # What a machine without Python has, the packed program may read; nothing else.
    src, exe, result = packed[name]
    assert result.returncode == 0, result.stderr.decode()
    if not pack.audit.strace():
        testkit.unavailable("strace is not installed (scripts/install-deps)")
    checked = pack.check(exe, PROGRAMS[name].runs[0], timeout=TIMEOUT, cwd=src)
    assert checked.status == 0, checked.text
    assert checked.outside == []


def test_optional_integrations_stay_out(packed):
    # tqdm.pandas() imports pandas inside a function, and nothing else imports it.
    _, exe, result = packed["tqdm"]
    assert "pack: optional, not packed: pandas, imported in tqdm/std.py:" in \
        result.stdout.decode()
    assert b"pandas/__init__.py" not in exe.read_bytes()


def test_packages_beside_the_executable_serve_their_files(packed):
    # The program's package copied beside the executable is found there first,
    # and must read its files from there as it does from the archive.
    src, exe, _ = packed["resources"]
    beside = exe.parent / "mypkg"
    shutil.copytree(src / "mypkg", beside)
    try:
        result = testkit.run(testkit.hidden_python_command([exe]), timeout=TIMEOUT, cwd=src)
    finally:
        shutil.rmtree(beside)
    want = testkit.run([testkit.PYTHON, "main.py"], timeout=TIMEOUT, cwd=src)
    assert result.stdout.decode().splitlines()[:7] == want.stdout.decode().splitlines()[:7], \
        result.stderr.decode()


def _chrooted(root, name):
    # A runner of _check: the executable and its inputs copied into `root`, run there.
    def chrooted(exe, src, run):
        with testkit.copied_into(root, exe.parent) as inner:
            for rel in PROGRAMS[name].inputs:
                shutil.copy(src / rel, root / inner.lstrip("/") / rel)
            script = f'cd "{inner}" && exec ./prog "$@"'
            return testkit.run(testkit.chroot_command(
                root, ["/bin/sh", "-c", script, "sh", *run]), timeout=TIMEOUT)
    return chrooted


def _by_path(names, when=lambda program: True):
    # The programs, those that read their data files by path (and meet `when`)
    # expected to fail until packages' data files are on disk.
    return [pytest.param(name, marks=pytest.mark.xfail(
        strict=True, reason="reads its data files by path"))
        if PROGRAMS[name].on_disk and when(PROGRAMS[name]) else name for name in names]


@pytest.mark.parametrize("name", _by_path(PROGRAMS))
def test_matches_python_in_minimal_debian(packed, name):
    _check(name, packed, _chrooted(testkit.minimal_debian(), name))


def _portable_cases():
    cases = []
    for case in _by_path(PROGRAMS, lambda program: program.portable):
        reason = PROGRAMS[case if isinstance(case, str) else case.values[0]].portable
        if isinstance(reason, str):
            case = pytest.param(case, marks=pytest.mark.xfail(strict=True, reason=reason))
        cases.append(case)
    return cases


@pytest.mark.parametrize("name", _portable_cases())
def test_portable_matches_python_in_minimal_debian_11(packed_portable, name):
    if PROGRAMS[name].not_portable:
        pytest.skip(PROGRAMS[name].not_portable)
    _, _, result = packed_portable[name]
    if result.returncode != 0 and not PROGRAMS[name].portable:
        # Refused, as it may be: with status 1 and one line that says why.
        last = testkit.text_lines(result.stderr)[-1]
        assert result.returncode == 1 and last.startswith("pack: extension module ") \
            and "above glibc 2.31, and cannot be rebuilt" in last, result.stderr.decode()
        return
    _check(name, packed_portable, _chrooted(testkit.minimal_debian("bullseye"), name))


def test_packing_needs_no_flags_for_libraries(packed):
    # Only the programs that are no script, or add data of their own, take flags.
    flagged = {name for name, p in PROGRAMS.items() if p.flags}
    assert flagged == {"resources", "module", "package-module", "console-script"}
    for name, (_, _, result) in packed.items():
        assert result.returncode == 0, (name, result.stderr.decode())


# --- what a user sees when something is missing ------------------------------------

IMPORTER = _src("""
    import sys
    if "--fail" in sys.argv:
        sys.exit(3)
    for road, name in zip(sys.argv[1::2], sys.argv[2::2]):
        try:
            if road == "importlib":
                __import__("importlib").import_module(name)
            else:
                __import__(name)
        except ModuleNotFoundError as error:
            print(error)
    """)


@pytest.fixture(scope="module")
def importer(tmp_path_factory):
    """The importer program packed with --check twice: once passing, once failing."""
    root = tmp_path_factory.mktemp("importer")
    (root / "main.py").write_text(IMPORTER)

    def one(extra):
        out = root / ("fails" if extra else "ok")
        return out, testkit.run([testkit.PYTHON, PACK, root / "main.py", "-o", out, "--launcher",
                                 testkit.require_launcher(), "--check", *extra], timeout=600)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        ok, fails = pool.map(one, [[], ["--check-args=--fail"]])
    return ok, fails


def test_check_runs_the_result_with_python_hidden(importer):
    (_, ok), (_, fails) = importer
    assert ok.returncode == 0, ok.stderr.decode()
    assert "ran with the system's Python hidden, exit status 0" in ok.stdout.decode()
    assert fails.returncode == 1
    assert "failed with the system's Python hidden (exit status 3)" in fails.stderr.decode()


LEFT_OUT = "; it was left out when the program was packed: pack it again with --add {}"


@pytest.mark.parametrize("road, name, message", [
    ("hook", "csv", "No module named csv" + LEFT_OUT.format("csv")),
    ("importlib", "csv", "No module named 'csv'" + LEFT_OUT.format("csv")),
    ("hook", "xml.dom.minidom", "No module named xml" + LEFT_OUT.format("xml")),
    ("hook", "no_such_module_xyz", "No module named no_such_module_xyz"),
    ("importlib", "no_such_module_xyz", "No module named 'no_such_module_xyz'"),
])
def test_a_left_out_module_names_the_fix(importer, road, name, message):
    (exe, _), _ = importer
    result = testkit.run(testkit.hidden_python_command([exe, road, name]), timeout=TIMEOUT)
    assert result.stdout.decode().splitlines() == [message], result.stderr.decode()


if __name__ == "__main__":
    # A table of sizes and flags, for the record.
    import tempfile
    import time
    with tempfile.TemporaryDirectory() as tmp:
        for name in PROGRAMS:
            started = time.monotonic()
            _, out, result = _pack_one(Path(tmp), name)
            took = time.monotonic() - started
            size = out.stat().st_size / 1e6 if out.exists() else 0
            print(f"{name:16} {size:6.1f} MB  packed in {took:4.1f} s  "
                  f"flags: {' '.join(PROGRAMS[name].flags) or '-'}")
    sys.exit(0)
