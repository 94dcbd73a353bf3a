#!/usr/bin/env python3
"""The docs against the program and against themselves.

  check_docs.py help KVHOST SOURCE_DIR [--fix]
      Every subcommand `kvhost help` lists has one block in README.md or docs/*.md that holds
      its help verbatim, marked by the line `<!-- kvhost help NAME -->` before a ```text fence
      (`<!-- kvhost help -->` for kvhost's own). A subcommand's block holds its help up to the
      end of its examples; the prose after them is the page's to tell at length. `kvhost help
      NAME` and `kvhost NAME --help` must say the same. --fix rewrites the marked blocks from
      the help instead.
  check_docs.py links SOURCE_DIR
      Every relative link and picture in the sources' Markdown names a file that exists, and
      a #fragment a heading of that page; every ``` fence is closed.
"""
import pathlib
import re
import subprocess
import sys

MARK = re.compile(r"^<!-- (kvhost help(?: [a-z-]+)?) -->\n```text\n(.*?)^```$", re.M | re.S)


def pages(source):
    return [source / "README.md"] + sorted((source / "docs").glob("*.md"))


def every_page(source):
    """Every Markdown file of the sources: the pages above and the READMEs beside the code."""
    skip = {"build", "node_modules", "out"}
    return [p for p in sorted(source.rglob("*.md"))
            if not skip.intersection(p.relative_to(source).parts[:-1])
            and not any(part.startswith(".") for part in p.relative_to(source).parts)]


def run(args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)} exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def subcommands(top_help):
    names, inside = [], False
    for line in top_help.splitlines():
        if line == "Subcommands:":
            inside = True
        elif inside and line.startswith("  "):
            names.append(line.split()[0])
        elif inside:
            break
    return [n for n in names if n != "help"]


def documented_part(text):
    """The help up to the end of its examples (all of it when it has none)."""
    lines = text.rstrip("\n").split("\n")
    if "Examples:" in lines:
        end = lines.index("Examples:")
        while end < len(lines) and lines[end] != "":
            end += 1
        lines = lines[:end]
    while lines and lines[-1] == "":
        lines.pop()
    return "\n".join(lines) + "\n"


def check_help(kvhost, source, fix):
    top = run([kvhost, "help"])
    wanted = {"kvhost help": documented_part(top)}
    faults = []
    for name in subcommands(top):
        text = run([kvhost, "help", name])
        if run([kvhost, name, "--help"]) != text:
            faults.append(f"'kvhost help {name}' and 'kvhost {name} --help' differ")
        wanted[f"kvhost help {name}"] = documented_part(text)

    found = {}
    for page in pages(source):
        body = page.read_text()
        for m in MARK.finditer(body):
            found.setdefault(m.group(1), []).append(page.relative_to(source))
        if fix:
            fixed = MARK.sub(
                lambda m: f"<!-- {m.group(1)} -->\n```text\n{wanted.get(m.group(1), m.group(2))}```",
                body)
            if fixed != body:
                page.write_text(fixed)
                print(f"rewrote the help in {page.relative_to(source)}")
        else:
            for m in MARK.finditer(body):
                if m.group(1) in wanted and m.group(2) != wanted[m.group(1)]:
                    faults.append(f"{page.relative_to(source)}: the block of '{m.group(1)}' is "
                                  "not what it prints now")
    for command in wanted:
        if command not in found:
            faults.append(f"no page has a block of '{command}' (mark one with <!-- {command} -->)")
        elif len(found[command]) > 1:
            faults.append(f"'{command}' has blocks in {', '.join(map(str, found[command]))}")
    for command, where in found.items():
        if command not in wanted:
            faults.append(f"{where[0]}: '{command}' is no subcommand kvhost lists")
    return faults


LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^```.*?^```$", re.M | re.S)
INLINE_CODE = re.compile(r"`[^`\n]*`")


def anchors(page):
    """The anchors of a page's headings, as the hosting site makes them."""
    out = set()
    for line in FENCE.sub("", page.read_text()).splitlines():
        m = re.match(r"#{1,6}\s+(.*)", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            base, n = slug, 1
            while slug in out:
                slug, n = f"{base}-{n}", n + 1
            out.add(slug)
    return out


def check_links(source):
    faults = []
    for page in every_page(source):
        text = page.read_text()
        if len(re.findall(r"^```", text, re.M)) % 2:
            faults.append(f"{page.relative_to(source)}: a ``` fence is left open")
        body = INLINE_CODE.sub("", FENCE.sub("", text))
        for target in LINK.findall(body):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, fragment = target.partition("#")
            goal = (page.parent / path).resolve() if path else page
            where = page.relative_to(source)
            if not goal.exists():
                faults.append(f"{where}: {target}: no such file")
            elif fragment and goal.suffix == ".md" and fragment not in anchors(goal):
                faults.append(f"{where}: {target}: no such heading")
    return faults


def main(argv):
    if len(argv) >= 4 and argv[1] == "help":
        faults = check_help(argv[2], pathlib.Path(argv[3]), "--fix" in argv[4:])
        hint = f"(rewrite the blocks: {argv[0]} help {argv[2]} {argv[3]} --fix)"
    elif len(argv) == 3 and argv[1] == "links":
        faults, hint = check_links(pathlib.Path(argv[2])), ""
    else:
        sys.exit(__doc__)
    for fault in faults:
        print(fault)
    if faults and hint:
        print(hint)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
