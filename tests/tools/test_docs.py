"""The pages a user reads: README.md and docs/*.md link to what exists, and every block they say
a test runs is one that test looks for."""

import os
import re

import pytest

from conftest import ROOT

FENCE = re.compile(r"^```.*?^```", re.S | re.M)
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+\s+(.*?)\s*$", re.M)


def prose(path):
    """The page without its fenced blocks, where a bracket is code."""
    with open(path, encoding="utf-8") as page:
        return FENCE.sub("", page.read())


def anchors(path):
    """The heading anchors a Markdown renderer such as GitHub's gives the page."""
    seen = {}
    for title in HEADING.findall(prose(path)):
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        yield slug if n == 0 else f"{slug}-{n}"


def links(path):
    return [target for target in LINK.findall(prose(path))
            if not re.match(r"[a-z]+:", target)]  # http:, https:, mailto: leave the tree


def test_every_relative_link_leads_to_a_file_and_heading_that_exist(doc_files):
    broken = []
    for path in doc_files:
        for target in links(path):
            file, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            where = f"{os.path.relpath(path, ROOT)}: {target}"
            if not os.path.exists(resolved):
                broken.append(f"{where} (no such file)")
            elif anchor and (not resolved.endswith(".md") or anchor not in anchors(resolved)):
                broken.append(f"{where} (no such heading)")
    assert not broken, "\n".join(broken)


def test_the_readme_links_every_page_of_docs(doc_files):
    readme, *pages = doc_files
    linked = {os.path.normpath(os.path.join(ROOT, t.partition("#")[0])) for t in links(readme)}
    assert pages, "no docs/*.md"
    assert [os.path.relpath(p, ROOT) for p in pages if p not in linked] == []


def marked_blocks(doc_files):
    """(page, marker, test file) for each `<!-- NAME: ... tests/FILE ... -->` line before a block."""
    for path in doc_files:
        with open(path, encoding="utf-8") as page:
            for line in page:
                m = re.match(r"(<!-- [^:]+):.*?\b(tests/[\w/]+\.(?:py|sh))", line)
                if m:
                    yield os.path.relpath(path, ROOT), m.group(1), m.group(2)


def test_every_block_said_to_be_run_by_a_test_is_looked_for_by_that_test(doc_files):
    blocks = list(marked_blocks(doc_files))
    # The quick starts, the programs without hardware, and the build and install commands.
    assert len(blocks) >= 8, blocks
    unlooked = []
    for page, marker, test in blocks:
        with open(os.path.join(ROOT, test), encoding="utf-8") as source:
            if marker not in source.read():
                unlooked.append(f"{page}: {test} never looks for {marker!r}")
    assert not unlooked, "\n".join(unlooked)


@pytest.mark.parametrize("title", ["make demo", "make test"])
def test_the_readme_begins_with_the_two_commands(title):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        lines = readme.read().splitlines()
    assert lines[0].startswith("# ") and lines[2] == "```sh"
    assert any(line.startswith(title + " ") for line in lines[3:5]), lines[:6]
