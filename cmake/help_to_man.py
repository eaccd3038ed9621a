#!/usr/bin/env python3
"""Writes a program's manual page from its --help and --version output, so
that the page and the help never say different things.

    help_to_man.py PROGRAM SUMMARY OUTPUT    (OUTPUT.gz: compressed)

The help is read as the program prints it: a "usage: NAME ARGS" line, then
paragraphs, then sections whose heading is an unindented line ending in a
colon; in a section, an item starts two spaces in, its term ending at the
first run of two spaces, and lines indented further go on with the item.
"""
import gzip
import re
import subprocess
import sys


def run(program, option):
    return subprocess.run([program, option], check=True, capture_output=True,
                          text=True).stdout


def escaped(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # A line that starts with a dot or a quote would be a request.
    return "\\&" + text if text[:1] in (".", "'") else text


def term(text):
    words = []
    for word in text.split(" "):
        comma = "," if word.endswith(",") else ""
        word = word.rstrip(",")
        font = "B" if word.startswith("-") or word.isdigit() else "I"
        words.append("\\f%s%s\\fR%s" % (font, escaped(word), comma))
    return " ".join(words)


def page(help_text, version_line, summary):
    lines = help_text.rstrip("\n").split("\n")
    usage = re.match(r"usage: (\S+) ?(.*)$", lines[0])
    if not usage:
        sys.exit("help_to_man: the help does not start with a usage line")
    name, args = usage.groups()
    out = [
        '.TH %s 1 "" "%s" "User Commands"' % (name.upper(), escaped(version_line)),
        # Options and scripts are copied from the page: no hyphenation.
        ".nh",
        ".ad l",
        ".SH NAME",
        "%s \\- %s" % (name, escaped(summary)),
        ".SH SYNOPSIS",
        ".B %s" % name,
        escaped(args),
        ".SH DESCRIPTION",
    ]
    paragraph = False
    for line in lines[1:]:
        if not line.strip():
            paragraph = False
        elif not line.startswith(" ") and line.endswith(":"):
            out.append(".SH " + escaped(line[:-1].upper()))
            paragraph = False
        elif re.match(r"  \S", line):
            head, _, rest = line[2:].partition("  ")
            out += [".TP", term(head)]
            if rest.strip():
                out.append(escaped(rest.strip()))
        elif line.startswith("   "):
            out.append(escaped(line.strip()))
        else:
            if not paragraph:
                out.append(".PP")
                paragraph = True
            out.append(escaped(line))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, summary, output = sys.argv[1:]
    text = page(run(program, "--help"), run(program, "--version").strip(), summary)
    data = text.encode("utf-8")
    if output.endswith(".gz"):
        # No name or time in the header: the same help, the same bytes.
        data = gzip.compress(data, compresslevel=9, mtime=0)
    with open(output, "wb") as f:
        f.write(data)


main()
