#!/usr/bin/python3
"""Runs the examples of README.md, docs/*.md and the man page as written.

    /usr/bin/python3 tools/doc_examples.py [--list] BUILD [DOC...]

BUILD is a Release build with the Python module (build/Release). Run from the
project root. Each document runs in a scratch folder of its own, the
documents in parallel, their examples one after another in the order
written. The scratch folder looks like the project root (its folders linked,
samples/ copied, build/Release the given build), `talverno` is on PATH, and
the inputs the examples name (speech.wav, s01.wav, manifest.csv, ...) are
made there first. What runs:

- an indented block (four spaces) or a fenced ```sh block whose first word is
  a command: each command in it (a line, with its continuation lines) under
  sh, which must end with status 0; a synopsis (`talverno [options] ...`,
  `<input>`) and output tables are text;
- a ```python block: a script, with the build's module on PYTHONPATH;
- a ```c or ```cpp block holding a main function: compiled against the
  build's library and run.

A marker on the line before a block says otherwise:

    <!-- example: skip (why it cannot run here) -->
    <!-- example: file NAME -->     the block is the file NAME, for the
                                    examples after it

and in the man page's EXAMPLE section, before a command:

    .\\" example: skip (why it cannot run here)

The man page's footer must give the version `talverno --version` gives.
Every `ctest --test-dir DIR` a document names (in a block or in its text)
must come after a configure of DIR with -DTALVERNO_TESTS=ON: the last
`cmake ... -B DIR` before it in the same document, or else the README's
(which a new user runs first); without the option ctest finds no tests.
A failure names the document, the line and the command, with its status and
the end of its output; the status is then 1.
"""
import concurrent.futures
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import wave

TIMEOUT = 120  # seconds for one example (each takes about a second)
MARKER = re.compile(r"^ {0,3}<!--\s*example:(.*?)-->\s*$")
MAN_MARKER = re.compile(r'^\.\\"\s*example:(.*)$')
PLACEHOLDER = re.compile(r"<[A-Za-z][^<>\s]*>|\[options\]")
BUILDS = re.compile(r"\bcmake\s+(-S|--build|--install)|run_tests\.sh|install_deps\.sh|doc_examples\.py(?!\s+--list)")
SHELL_WORDS = {"cd", "export", "for", "if", "set", "echo", "cat", "test", "[", "while"}


class Example:
    def __init__(self, doc, line, kind, text, skip=None, file=None):
        self.doc, self.line, self.kind, self.text = doc, line, kind, text
        self.skip, self.file = skip, file

    def where(self):
        return f"{self.doc}:{self.line}"


def parse_marker(doc, number, body):
    body = body.strip()
    m = re.fullmatch(r"skip \((.+)\)", body)
    if m:
        return ("skip", m.group(1))
    m = re.fullmatch(r"file (\S+)", body)
    if m:
        return ("file", m.group(1))
    raise SystemExit(f"{doc}:{number}: unknown example marker '{body}' "
                     "(use 'skip (reason)' or 'file NAME')")


def first_word(text):
    for line in text.splitlines():
        words = line.split()
        while words and re.fullmatch(r"[A-Za-z_][A-Za-z_0-9]*=\S*;?", words[0]):
            words = words[1:]  # N=4; and VAR=value before a command
        if words:
            return words[0]
    return ""


def is_command(text, path):
    if any(PLACEHOLDER.search(line) for line in text.splitlines()):
        return False  # a synopsis
    word = first_word(text)
    return bool(word) and (word in SHELL_WORDS or "/" in word or shutil.which(word, path=path))


def markdown_examples(doc, lines, path):
    examples = []
    pending = None  # (kind, value, line) of a marker waiting for its block
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        m = MARKER.match(line)
        if m:
            pending = parse_marker(doc, i + 1, m.group(1)) + (i + 1,)
            i += 1
            continue
        fence = re.match(r"^(```+)\s*([\w+-]*)\s*$", line)
        if fence:
            lang = fence.group(2).lower()
            start = i + 1
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith(fence.group(1)):
                body.append(lines[i])
                i += 1
            i += 1
            text = "\n".join(body) + "\n"
            kind = {"sh": "shell", "shell": "shell", "bash": "shell", "console": "shell",
                    "python": "python", "c": "c", "cpp": "cpp", "c++": "cpp"}.get(lang, "text")
            if kind == "shell" and not is_command(text, path):
                kind = "text"
            examples.append(make_example(doc, start + 1, kind, text, pending))
            pending = None
            previous_blank = False
            continue
        if previous_blank and (line.startswith("    ") or line.startswith("\t")) and line.strip():
            start = i
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            text = "\n".join(body) + "\n"
            kind = "shell" if is_command(text, path) else "text"
            examples.append(make_example(doc, start + 1, kind, text, pending))
            pending = None
            previous_blank = True
            continue
        if pending and line.strip():
            raise SystemExit(f"{doc}:{pending[2]}: the example marker is not followed by a block")
        previous_blank = not line.strip()
        i += 1
    if pending:
        raise SystemExit(f"{doc}:{pending[2]}: the example marker is not followed by a block")
    return examples


def make_example(doc, line, kind, text, marker):
    if marker is None:
        return Example(doc, line, kind, text)
    what, value, _ = marker
    if what == "skip":
        return Example(doc, line, kind, text, skip=value)
    return Example(doc, line, "file", text, file=value)


def man_unescape(line):
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(dq", '"')
    return line.replace("\\(aq", "'").replace("\\(ti", "~").replace("\\&", "")


def man_examples(doc, lines):
    examples = []
    section = None
    fill = True
    skip = None
    command, start = [], 0
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
            continue
        if not section or not section.startswith("EXAMPLE"):
            continue
        if line.startswith(".nf"):
            fill = False
            continue
        if line.startswith(".fi"):
            fill = True
            continue
        m = MAN_MARKER.match(line)
        if m:
            what = parse_marker(doc, number, m.group(1))
            if what[0] != "skip":
                raise SystemExit(f"{doc}:{number}: the man page takes only 'skip (reason)'")
            skip = what[1]
            continue
        if fill or line.startswith("."):
            continue
        if not command:
            start = number
        command.append(man_unescape(line))
        if not command[-1].endswith("\\"):
            examples.append(Example(doc, start, "shell", "\n".join(command) + "\n", skip=skip))
            command, skip = [], None
    return examples


def shell_commands(example):
    """(line, command) for each command of a shell block."""
    commands = []
    lines = example.text.splitlines()
    part, start = [], 0
    for n, line in enumerate(lines):
        if not part:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            start = n
        part.append(line)
        text = "\n".join(part)
        if text.endswith("\\"):
            continue
        try:
            shlex.split(text, comments=True)
        except ValueError:
            continue  # an open quote: the command goes on
        commands.append((example.line + start, text))
        part = []
    if part:
        commands.append((example.line + start, "\n".join(part)))
    return commands


# The inputs examples name, made where a document's runnable text mentions them.
def write_wav(path, frames, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


def make_fixtures(root, build, folder, text, manifest):
    raw = open(os.path.join(root, "samples", "speech48k.raw"), "rb").read()
    wav = os.path.join(root, "samples", "speech48k.wav")
    words = set(re.findall(r"[\w.*-]+", text))
    for name in ("speech.wav", "s01.wav", "s02.wav", "in.wav", "talker*.wav", "s*.wav"):
        if name in words:
            for made in {"talker*.wav": ["talker1.wav", "talker2.wav"],
                         "s*.wav": ["s01.wav", "s02.wav"]}.get(name, [name]):
                shutil.copyfile(wav, os.path.join(folder, made))
    if "speech.raw" in words:
        shutil.copyfile(os.path.join(root, "samples", "speech48k.raw"),
                        os.path.join(folder, "speech.raw"))
    if "speech16k.wav" in words or "speech16k.flac" in words:
        samples = memoryview(raw)[: len(raw) // 2 * 2].cast("h")[::3].tobytes()
        write_wav(os.path.join(folder, "speech16k.wav"), samples, 16000)
        if "speech16k.flac" in words:
            subprocess.run(["sox", "speech16k.wav", "speech16k.flac"], cwd=folder, check=True)
    if "manifest.csv" in words and not os.path.exists(os.path.join(folder, "manifest.csv")):
        open(os.path.join(folder, "manifest.csv"), "w").write(manifest)
    if "manifest.csv" in words or "corpus/" in text:
        os.makedirs(os.path.join(folder, "corpus"), exist_ok=True)
        for name in ("s0001.raw", "s0002.raw", "with, comma.raw"):
            open(os.path.join(folder, "corpus", name), "wb").write(raw[: 2 * 96000])


def scratch_folder(root, build, base, doc):
    folder = os.path.join(base, doc.replace("/", "_"))
    os.makedirs(os.path.join(folder, "build"))
    for entry in os.listdir(root):
        if entry in ("build", "samples", ".git") or entry.startswith("."):
            continue
        os.symlink(os.path.join(root, entry), os.path.join(folder, entry))
    shutil.copytree(os.path.join(root, "samples"), os.path.join(folder, "samples"))
    os.symlink(build, os.path.join(folder, "build", "Release"))
    return folder


# `ctest ... --test-dir DIR` and `cmake ... -B DIR ...`, each up to the end of
# its command (a line, an inline code span, `&&`, `;` or `|`).
CTEST = re.compile(r"\bctest\b[^`\n;&|]*?--test-dir(?:=|\s+)([^\s`;&|)]+)")
CONFIGURE = re.compile(r"\bcmake\b([^`\n;&|]*)")
CONFIGURE_DIR = re.compile(r"(?:^|\s)-B\s*([^\s`;&|)]+)")
TESTS_ON = re.compile(r"(?:^|\s)-DTALVERNO_TESTS(?::BOOL)?=(?:ON|1|TRUE|YES)\b", re.IGNORECASE)


def test_dir_problems(texts, readme="README.md"):
    """Failures for the ctest commands of texts ({document: text}) whose test
    folder is not configured with the tests, by the rule of the module's
    docstring."""
    def events(doc, text):
        if doc.endswith(".1"):
            text = "\n".join(man_unescape(line) for line in text.splitlines())
        text = re.sub(r"\\\n\s*", " ", text)  # continuation lines
        found = []
        for m in CONFIGURE.finditer(text):
            d = CONFIGURE_DIR.search(m.group(1))
            if d:
                found.append((m.start(), "cmake", os.path.normpath(d.group(1)),
                              bool(TESTS_ON.search(m.group(1))), text.count("\n", 0, m.start()) + 1))
        for m in CTEST.finditer(text):
            found.append((m.start(), "ctest", os.path.normpath(m.group(1)), None,
                          text.count("\n", 0, m.start()) + 1))
        return sorted(found)

    readme_configures = {}
    if readme in texts:
        for _, kind, folder, tests, line in events(readme, texts[readme]):
            if kind == "cmake":
                readme_configures[folder] = (readme, line, tests)
    problems = []
    for doc, text in texts.items():
        configured = {}
        for _, kind, folder, tests, line in events(doc, text):
            if kind == "cmake":
                configured[folder] = (doc, line, tests)
                continue
            where = configured.get(folder) or readme_configures.get(folder)
            if where is None:
                problems.append(f"{doc}:{line}: ctest --test-dir {folder}: no configure of {folder} "
                                f"(cmake -B {folder} -DTALVERNO_TESTS=ON) comes before it here "
                                f"or in {readme}")
            elif not where[2]:
                problems.append(f"{doc}:{line}: ctest --test-dir {folder} finds no tests: {folder} is "
                                f"configured at {where[0]}:{where[1]} without -DTALVERNO_TESTS=ON")
    return problems


def tail(text, lines=15):
    return "\n".join("    " + l for l in text.rstrip().splitlines()[-lines:])


def run_doc(root, build, base, bindir, doc, examples, manifest):
    folder = scratch_folder(root, build, base, doc)
    runnable = [e for e in examples if e.kind in ("shell", "python", "c", "cpp") and not e.skip]
    make_fixtures(root, build, folder, "".join(e.text for e in runnable), manifest)
    env = dict(os.environ)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    env["PYTHONPATH"] = os.path.join(build, "python")
    env["TALVERNO_PROGRAM"] = os.path.join(build, "talverno")
    failures, ran, skipped = [], 0, []

    def run(where, command, argv):
        nonlocal ran
        ran += 1
        try:
            p = subprocess.run(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace", timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            failures.append(f"{where}: {command}\n    did not end within {TIMEOUT} s")
            return False
        if p.returncode != 0:
            failures.append(f"{where}: {command}\n    exit status {p.returncode}\n"
                            + tail(p.stdout + p.stderr))
            return False
        return True

    for e in examples:
        if e.kind == "file":
            path = os.path.join(folder, e.file)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").write(e.text)
            continue
        if e.kind == "text":
            continue
        if e.skip:
            skipped.append(f"{e.where()} ({e.skip})")
            continue
        if e.kind == "shell":
            for line, command in shell_commands(e):
                if BUILDS.search(command):  # it would build into the given build, or run this
                    failures.append(f"{e.doc}:{line}: {command}\n    builds the project or runs "
                                    "the test command: mark it <!-- example: skip (reason) -->")
                    continue
                run(f"{e.doc}:{line}", command, ["sh", "-c", command])
        elif e.kind == "python":
            script = os.path.join(folder, f"example-{e.line}.py")
            open(script, "w").write(e.text)
            run(e.where(), f"the python block (saved as {os.path.basename(script)})",
                ["/usr/bin/python3", script])
        else:
            ext = "c" if e.kind == "c" else "cpp"
            if not re.search(r"\bmain\s*\(", e.text):
                failures.append(f"{e.where()}: a {e.kind} block without main: make it a whole "
                                "program or mark it <!-- example: skip (reason) -->")
                continue
            source = os.path.join(folder, f"example-{e.line}.{ext}")
            open(source, "w").write(e.text)
            compiler = ["cc", "-std=c11"] if ext == "c" else ["c++", "-std=c++20"]
            program = source[: -len(ext) - 1]
            if run(e.where(), f"the {e.kind} block (compiled as {os.path.basename(source)})",
                   compiler + ["-Wall", "-Wextra", "-Werror", "-I", os.path.join(root, "include"),
                               source, "-o", program, "-L", build, "-ltalverno", "-lm",
                               "-Wl,-rpath," + build]):
                run(e.where(), f"the {e.kind} block's program", [program])
    return doc, ran, skipped, failures


def main():
    args = sys.argv[1:]
    listing = args[:1] == ["--list"]  # print what would run, run nothing
    args = args[1:] if listing else args
    if not args:
        raise SystemExit(__doc__)
    root = os.getcwd()
    build = os.path.abspath(args[0])
    docs = args[1:] or (["README.md"] + sorted(glob.glob("docs/*.md")) + ["docs/talverno.1"])
    base = tempfile.mkdtemp(prefix="talverno-docs-")
    bindir = os.path.join(base, "bin")
    os.makedirs(bindir)
    os.symlink(os.path.join(build, "talverno"), os.path.join(bindir, "talverno"))
    path = bindir + os.pathsep + os.environ.get("PATH", "")
    parsed = {}
    for doc in docs:
        lines = open(doc, encoding="utf-8").read().splitlines()
        parsed[doc] = (man_examples(doc, lines) if doc.endswith(".1")
                       else markdown_examples(doc, lines, path))
    if listing:
        for doc in docs:
            for e in parsed[doc]:
                if e.kind == "text":
                    continue
                state = f"skip ({e.skip})" if e.skip else ("file " + e.file if e.file else "run")
                print(f"{e.where()}: {e.kind}, {state}")
                if e.kind == "shell" and not e.skip:
                    for line, command in shell_commands(e):
                        print(f"    {line}: {command}")
        return 0
    # The example manifest of docs/batch.md is the manifest.csv other documents name.
    batch = [e for e in markdown_examples("docs/batch.md", open("docs/batch.md").read().splitlines(), path)
             if e.kind == "file" and e.file == "manifest.csv"]
    if not batch:
        raise SystemExit("docs/batch.md: no block marked <!-- example: file manifest.csv -->")
    manifest = batch[0].text
    jobs = max(1, min(4, os.cpu_count() or 1))
    failed = 0
    if "docs/talverno.1" in docs:  # the man page's footer gives the program's version
        version = subprocess.run([os.path.join(build, "talverno"), "--version"], capture_output=True,
                                 text=True).stdout.split()[:2]
        for number, line in enumerate(open("docs/talverno.1", encoding="utf-8"), 1):
            if line.startswith(".TH"):
                footer = shlex.split(line)[4:5]
                if footer != [" ".join(version)]:
                    print(f"FAILED docs/talverno.1:{number}: the footer says "
                          f"'{' '.join(footer)}', talverno --version '{' '.join(version)}'")
                    failed += 1
    texts = {doc: open(doc, encoding="utf-8").read() for doc in docs}
    if "README.md" not in texts:
        texts["README.md"] = open("README.md", encoding="utf-8").read()
    for problem in test_dir_problems(texts):
        print("FAILED " + problem)
        failed += 1
    try:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = [pool.submit(run_doc, root, build, base, bindir, d, parsed[d], manifest)
                       for d in docs]
            for f in futures:
                doc, ran, skipped, failures = f.result()
                print(f"{doc}: {ran} examples run, {len(failures)} failed, {len(skipped)} skipped")
                for s in skipped:
                    print(f"  skipped {s}")
                for fail in failures:
                    print("FAILED " + fail)
                failed += len(failures)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if failed:
        print(f"{failed} documented examples failed")
        return 1
    print("every documented example ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
