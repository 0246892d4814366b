#!/usr/bin/python3
"""Checks that every relative link of the given Markdown documents, and of the
Markdown documents they link to in turn, reaches an existing file or folder, and
that a link's #anchor names a heading of the document it points to.

    check_doc_links.py DOCUMENT...
    check_doc_links.py --readmes-of TREE [DOCUMENT...]

The second form adds every README.md of the source tree TREE (as git lists them).

A link into what git ignores (a build folder, say) counts as broken too: a fresh
clone has no such file. Links to other sites (a scheme such as https:) are left alone, and so is
anything inside code: fenced blocks and `spans`. Prints each broken link and
exits 1 when there is one."""

import os
import re
import subprocess
import sys

LINK = re.compile(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(path):
    """The lines of a Markdown file outside fenced code, with code spans blanked."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
                continue
            if not fenced:
                yield number, re.sub(r"`[^`]*`", "``", line)


def anchor(heading):
    """The anchor a heading gets: lower case, punctuation dropped, blanks as hyphens."""
    text = re.sub(r"`|\*\*?|_(?=\w)|(?<=\w)_", "", heading.strip()).lower()
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    return {anchor(m.group(1)) for _, line in prose_lines(path) if (m := HEADING.match(line))}


def ignored_by_git(path):
    """True for a path that git ignores; false outside a git work tree or without git."""
    try:
        return subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(path)), "check-ignore", "-q",
                               os.path.abspath(path)], stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def broken_links(documents, seen):
    """(document, line, link, why) for every broken link, following linked documents;
    `seen` collects the documents read."""
    queue = [os.path.normpath(d) for d in documents]
    while queue:
        document = queue.pop()
        if document in seen:
            continue
        seen.add(document)
        for number, line in prose_lines(document):
            for link in LINK.findall(line):
                if SCHEME.match(link):
                    continue
                target, _, fragment = link.partition("#")
                path = os.path.normpath(os.path.join(os.path.dirname(document), target)) if target else document
                if not os.path.exists(path):
                    yield document, number, link, "no such file"
                    continue
                if ignored_by_git(path):
                    yield document, number, link, "made by a build: not in a fresh clone"
                    continue
                if path.endswith(".md") and os.path.isfile(path):
                    if fragment and fragment not in anchors(path):
                        yield document, number, link, "no heading with that anchor"
                    queue.append(path)


def readmes_of(tree):
    listed = subprocess.run(["git", "-C", tree, "ls-files", "--", "README.md", "*/README.md"],
                            capture_output=True, text=True, check=True).stdout.split()
    return [os.path.join(tree, name) for name in listed]


def main():
    documents = sys.argv[1:]
    if documents[:1] == ["--readmes-of"] and len(documents) > 1:
        documents = readmes_of(documents[1]) + documents[2:]
    if not documents:
        sys.exit(__doc__)
    seen = set()
    broken = list(broken_links(documents, seen))
    for document, number, link, why in broken:
        print(f"{document}:{number}: {link}: {why}")
    print(f"links of {len(seen)} documents: {str(len(broken)) + ' broken' if broken else 'all reach their targets'}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
