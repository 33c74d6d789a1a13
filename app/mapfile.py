"""Filename remapping rules, in the map-file format of tftpd-hpa.

One rule a line: flags, a regular expression (POSIX extended, as egrep has
it) and a replacement; `#` starts a comment, and a backslash keeps a space
or a `#` inside a field.  The flags:

    r  replace the matched text by the replacement     g  repeat while it matches
    i  match without regard to case                   e  stop after this rule
    s  start again from the first rule                 a  refuse the request
    G  reads only      P  uploads only                 4, 6  IPv4, IPv6 clients only
    ~  act when the expression does not match (never with r)

In a replacement, \\0 is the whole match, \\1 to \\9 the groups, \\i the
client's address (192.0.2.169), \\x the same in hexadecimal (C00002A9), \\U
and \\L turn what follows to upper or lower case and \\E ends that; any
other character after a backslash stands for itself.  An `a` rule's
replacement, when it has one, is the error text the client gets.

Names are matched byte for byte, as tftpd-hpa does in the C locale: `.` is
one byte, and the classes and case folding know ASCII only.  Alternatives
are tried in the order written, where POSIX takes the longest match.
"""

import re
import socket

# Rule visits (and repetitions of a g rule) one name may take, and the
# longest name the rules may make: rules that never end refuse the name.
MAX_STEPS = 2000
MAX_LENGTH = 4096

_FLAGS = "rgiesaGP46~"
# What separates the fields of a line (the C locale's white space).
_SPACE = " \t\n\r\f\v"

_CLASSES = {
    "alpha": "a-zA-Z", "digit": "0-9", "alnum": "0-9a-zA-Z", "upper": "A-Z",
    "lower": "a-z", "space": " \\t\\n\\r\\f\\v", "blank": " \\t",
    "punct": re.escape("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").replace("\\ ", " "),
    "print": "\\x20-\\x7e", "graph": "\\x21-\\x7e", "cntrl": "\\x00-\\x1f\\x7f",
    "xdigit": "0-9A-Fa-f",
}
_ESCAPES = {"w": "\\w", "W": "\\W", "s": "\\s", "S": "\\S", "b": "\\b", "B": "\\B",
            "<": "\\b(?=\\w)", ">": "\\b(?<=\\w)", "`": "\\A", "'": "\\Z"}
_INTERVAL = re.compile(r"\{(\d*)(,?)(\d*)\}")
_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")
_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


class MapError(Exception):
    """A map file that cannot be used: args are (line number or None, reason)."""

    def __str__(self):
        line, reason = self.args
        return reason if line is None else "line %d: %s" % (line, reason)


class Refused(Exception):
    """An `a` rule refused the name: args[0] is its error text, or None."""


class Runaway(Exception):
    """The rules kept rewriting the name without end."""


class Rule:
    """One line of a map file."""

    def __init__(self, flags, regex, replacement, line):
        self.line = line
        self.rewrite = "r" in flags
        self.repeat = "g" in flags and self.rewrite
        self.exit = "e" in flags
        self.restart = "s" in flags
        self.abort = "a" in flags
        self.inverse = "~" in flags
        self.get_only = "G" in flags
        self.put_only = "P" in flags
        self.ipv4_only = "4" in flags
        self.ipv6_only = "6" in flags
        self.replacement = replacement
        options = re.DOTALL | re.ASCII | (re.IGNORECASE if "i" in flags else 0)
        try:
            self.regex = re.compile(translate(regex), options)
        except re.error as exc:
            raise MapError(line, "bad regular expression %r: %s" % (regex, exc)) from None

    def applies(self, reading, ipv6):
        """Return whether the rule is for this direction and address family."""
        return not ((self.get_only and not reading) or (self.put_only and reading)
                    or (self.ipv4_only and ipv6) or (self.ipv6_only and not ipv6))


class MapFile:
    """The rules of one map file, applied to requested names."""

    def __init__(self, path, rules):
        self.path = path
        self.rules = rules

    @classmethod
    def read(cls, path):
        """Return the rules of the file at `path`.

        Raises MapError with the line number and the reason for a bad rule,
        or with the system's reason when the file cannot be read.
        """
        try:
            with open(path, "rb") as f:
                text = f.read()
        except OSError as exc:
            raise MapError(None, "cannot read it: %s" % (exc.strerror or exc)) from None
        return cls(path, parse(text.decode("latin-1")))

    def apply(self, name, reading, client):
        """Return `name` (bytes) as the rules rewrite it for a read or an upload
        from the client's address (a socket address).

        Raises Refused when an `a` rule matches and Runaway when the rules
        do not come to an end.
        """
        current = name.decode("latin-1")
        host = _client_host(client)
        ipv6 = ":" in host
        steps = 0
        at = 0
        rules = self.rules
        while at < len(rules):
            rule = rules[at]
            if not rule.applies(reading, ipv6):
                at += 1
                continue
            matched = False
            while True:
                steps += 1
                if steps > MAX_STEPS:
                    raise Runaway()
                found = rule.regex.search(current)
                if (found is None) != rule.inverse:
                    break
                matched = True
                if rule.abort:
                    text = expand(rule.replacement, found, host) if rule.replacement else None
                    raise Refused(text)
                if rule.rewrite:
                    current = (current[:found.start()] + expand(rule.replacement, found, host)
                               + current[found.end():])
                    if len(current) > MAX_LENGTH:
                        raise Runaway()
                if not rule.repeat:
                    break
            if matched and rule.exit:
                break
            at = 0 if matched and rule.restart else at + 1
        return current.encode("latin-1")


# --- reading the file ----------------------------------------------------------

def parse(text):
    """Return the rules of a map file's text; raises MapError for a bad line."""
    rules = []
    for number, line in enumerate(text.split("\n"), 1):
        fields = _fields(line)
        if not fields:
            continue
        flags = fields[0]
        for flag in flags:
            if flag not in _FLAGS:
                raise MapError(number, "unknown flag %r in %r" % (flag, flags))
        if "r" in flags and "~" in flags:
            raise MapError(number, "an r rule cannot be inverted with ~")
        if len(fields) < 2:
            raise MapError(number, "no regular expression after the flags %r" % flags)
        # Fields after the replacement are ignored, as tftpd-hpa does.
        replacement = fields[2] if len(fields) > 2 else ""
        rules.append(Rule(flags, fields[1], replacement, number))
    return rules


def _fields(line):
    # Given a line, return its fields: runs of characters up to whitespace or
    # a "#" that no backslash keeps, the backslashes left in place.
    fields = []
    at, end = 0, len(line)
    while True:
        while at < end and line[at] in _SPACE:
            at += 1
        if at >= end or line[at] == "#":
            return fields
        start = at
        while at < end and not (line[at] in _SPACE or line[at] == "#"):
            at += 2 if line[at] == "\\" else 1
        fields.append(line[start:min(at, end)])


def translate(ere):
    """Return a POSIX extended regular expression as a Python one.

    Raises re.error for what is no valid expression.
    """
    out = []
    at, end = 0, len(ere)
    while at < end:
        char = ere[at]
        at += 1
        if char == "\\":
            if at == end:
                raise re.error("trailing backslash")
            char = ere[at]
            at += 1
            if char in "123456789":
                out.append("\\" + char)
            else:
                out.append(_ESCAPES.get(char) or re.escape(char))
        elif char == "[":
            text, at = _bracket(ere, at)
            out.append(text)
        elif char == "{":
            interval = _INTERVAL.match(ere, at - 1)
            if interval is None or not (interval.group(1) or interval.group(3)):
                out.append("\\{")
                continue
            out.append(interval.group(0))
            at = interval.end()
            _no_second_repeat(ere, at)
        elif char in "*+?":
            out.append(char)
            _no_second_repeat(ere, at)
        elif char == "(":
            if at < end and ere[at] in "*+?{":
                raise re.error("nothing to repeat at position %d" % at)
            out.append("(")
        elif char == "$":
            out.append("\\Z")  # Python's $ also matches before a final newline
        elif char in ".^)|":
            out.append(char)
        else:
            out.append(re.escape(char))
    return "".join(out)


def _no_second_repeat(ere, at):
    # Python reads "*?" as a lazy repeat and refuses "**": say so plainly.
    if at < len(ere) and ere[at] in "*+?{":
        raise re.error("a repeat of a repeat at position %d" % at)


def _bracket(ere, at):
    # Given the text after a "[", return the Python class and where it ends.
    # Inside brackets a backslash is an ordinary character, and a "]" that
    # comes first is one too.
    end = len(ere)
    negate = at < end and ere[at] == "^"
    if negate:
        at += 1
    items = []
    first = True
    while True:
        if at >= end:
            raise re.error("unterminated [ ]")
        char = ere[at]
        if char == "]" and not first:
            at += 1
            break
        first = False
        if char == "[" and at + 1 < end and ere[at + 1] in ":=.":
            kind = ere[at + 1]
            close = ere.find(kind + "]", at + 2)
            if close < 0:
                raise re.error("unterminated [%s %s]" % (kind, kind))
            name = ere[at + 2:close]
            at = close + 2
            if kind == ":":
                if name not in _CLASSES:
                    raise re.error("unknown class [:%s:]" % name)
                items.append(_CLASSES[name])
            elif len(name) == 1:
                items.append(_class_char(name))
            else:
                raise re.error("unknown collating element %r" % name)
            continue
        if at + 2 < end and ere[at + 1] == "-" and ere[at + 2] != "]":
            low, high = char, ere[at + 2]
            if low > high:
                raise re.error("invalid range %s-%s" % (low, high))
            items.append(_class_char(low) + "-" + _class_char(high))
            at += 3
        else:
            items.append(_class_char(char))
            at += 1
    return "[" + ("^" if negate else "") + "".join(items) + "]", at


def _class_char(char):
    return "\\" + char if char in "\\]^-[" else char


# --- replacements ----------------------------------------------------------------

def expand(pattern, found, host):
    """Return a replacement with its escapes filled in from the match (or
    None, for an inverted rule) and the client's address text."""
    out = []
    case = None
    at, end = 0, len(pattern)
    while at < end:
        char = pattern[at]
        if char != "\\" or at + 1 == end:
            out.append(char.translate(case) if case else char)
            at += 1
            continue
        code = pattern[at + 1]
        at += 2
        if code in "UL":
            case = _UPPER if code == "U" else _LOWER
            continue
        if code == "E":
            case = None
            continue
        if code in "0123456789":
            text = _group(found, int(code))
        elif code == "i":
            text = host
        elif code == "x":
            text = _hex_address(host)
        else:
            text = code
        out.append(text.translate(case) if case else text)
    return "".join(out)


def _group(found, number):
    if found is None:
        return ""
    try:
        return found.group(number) or ""
    except IndexError:
        return ""  # no such group: nothing, as for a group that took no part


def _client_host(client):
    # Given a socket address, return the client's address as text; an IPv4
    # client on a dual-stack socket is shown as the IPv4 address it is.
    try:
        host = client[0]
    except (TypeError, IndexError):
        return ""
    if host.startswith("::ffff:") and "." in host:
        return host[7:]
    return host.split("%", 1)[0]


def _hex_address(host):
    try:
        return socket.inet_pton(socket.AF_INET6 if ":" in host else socket.AF_INET,
                                host).hex().upper()
    except (OSError, ValueError):
        return ""
