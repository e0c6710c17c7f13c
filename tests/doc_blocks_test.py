#!/usr/bin/python3
"""Runs every command block of README.md, docs/*.md and the EXAMPLES of the
manual pages (docs/*.1) as it stands, the way a reader pastes them: all
blocks of one file into one interactive bash, in order, so that the working
directory and the files one block leaves are what the next one finds.

  usage: doc_blocks_test.py SOURCE_DIR BUILD_DIR

A block fails when one of its commands exits with a status other than 0
(checked after every command line, as a terminal would show it), when the
shell stops before its end, or when what it printed differs from what the
document shows: a ```sh block followed by prose ending in "prints:" and a
block of text; a "$ command" line of a manual's example and the lines under
it. A block after prose ending in "`NAME` is:" must equal every file NAME the
file's blocks left. A fenced block of another language that begins with a
command is an error too: it would escape this test.

Where each file's blocks run:
  README.md        in a copy of the source tree, whose build/tool is
                   BUILD_DIR (the README's first block builds build/tool; a
                   release build has the same binaries and install rules)
  docs/*.md, *.1   in an empty directory with zundervik and
                   zundervik-export and zundervik-explain of BUILD_DIR on PATH, as after an install
HOME is an empty directory; PATH holds Debian's own programs (python3 is
/usr/bin/python3, whose Dask the exported job uses) and an apt-get and a
sudo that refuse to run: this test installs no package, a missing one fails
the block that needs it.

What the documents leave to the reader, the test gives (FIXTURES): the
input named by docs/sql.md and by zundervik-export(1) (`in.txt`) is the
bundled example; zundervik(1)'s `big.txt` is a generated two-table input.
A manual's "$ cat FILE" with the lines under it makes FILE. The address of
a Dask scheduler and the shared directory of a cluster are placeholders
(PLACEHOLDERS): the test starts a cluster of two worker processes listening
on 127.0.0.1 only, and puts its address and the export's directory there.
The local clusters the exported job starts itself are its own.

The README's first two blocks build the tool and run every test;
tests/fresh_machine_test.sh runs both on a fresh Debian 12 (with the
Install block between them), and they are not run here (COVERED_ELSEWHERE).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# Blocks that another test runs: (file, a text the block holds, the test).
# Each must be among the first two sh blocks of README.md, the two that
# tests/fresh_machine_test.sh picks by position.
COVERED_ELSEWHERE = [
    ("README.md", "cmake --preset tool",
     "tests/fresh_machine_test.sh (first command, on a fresh Debian 12)"),
    ("README.md", "cmake --workflow --preset release",
     "tests/fresh_machine_test.sh (second command: the build and every test, this one among them)"),
]
# A command that builds the project: too slow to run here.
BUILD_COMMAND = re.compile(r"cmake\s+(--preset|--build|--workflow)")

BUNDLED = "testadatok/testinput.txt"


def big_input():
    """Two tables of 20,000 rows on unique keys."""
    rows = 20000
    lines = ["join(Big, Other)", "Big(id int, name char)"]
    lines += ["%d,'n%d'" % (i, i) for i in range(rows)]
    lines += ["Other(id int, city char)"]
    lines += ["%d,'c%d'" % (i, i % 97) for i in range(rows)]
    return "\n".join(lines) + "\n"


# Files a document's blocks use but do not make: name -> a source file of
# the tree, or a function that gives the text.
FIXTURES = {
    "docs/sql.md": {"in.txt": BUNDLED},
    "docs/zundervik-export.1": {"in.txt": BUNDLED},
    "docs/zundervik-explain.1": {"in.txt": BUNDLED},
    "docs/zundervik.1": {"big.txt": big_input},
}

# Stand-ins for the reader's own cluster; "{scheduler}" is the test's.
PLACEHOLDERS = {
    "tcp://HOST:8786": "{scheduler}",
    "tcp://10.0.0.5:8786": "{scheduler}",
    "/shared/job": '"$PWD/job"',
}

# The test's Dask cluster: loopback only, its HTTP server too (Debian 12's
# Dask starts one on every interface at 8787 unless told an address), and
# no dashboard. Prints the scheduler's address, stops when its input closes.
CLUSTER = r"""
import sys
from distributed import LocalCluster
cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                       host="127.0.0.1", dashboard_address="127.0.0.1:0",
                       scheduler_kwargs={"dashboard": False})
print(cluster.scheduler_address, flush=True)
sys.stdin.read()
cluster.close()
"""

# The shell's set-up: no prompts, and after every command line its status;
# a failure is written to fd 3 and ends the shell, as a reader would stop.
SHELL_RC = r"""
PS1= PS2= PS4=
HISTFILE=
__unit() {
  exec >"$__units/$1.out" 2>"$__units/$1.err"
  echo "start $1" >&3
}
PROMPT_COMMAND='__status=$?
if [ "$__status" -ne 0 ]; then
  echo "fail $__status $(HISTTIMEFORMAT= history 1 | sed "s/^ *[0-9]* *//")" >&3
  exit "$__status"
fi'
"""

# The first line of a block of commands (a synopsis such as "zundervik
# INPUT OUTPUT > TRACE" is not one).
COMMAND_START = re.compile(
    r"^(\$ |sudo |apt |apt-get |cmake |cpack |cd |python3 |bash |sh |scripts/|build/|zundervik\S* \S*\.txt)")


class Block:
    def __init__(self, path, line, text):
        self.path = path
        self.line = line  # of the block's first line
        self.text = text
        # (command text, expected stdout or None) to run in order
        self.units = [(text, None)]
        self.covered_by = None

    def where(self):
        return "%s:%d" % (self.path, self.line)


def markdown_blocks(path, shown):
    """The sh blocks of a Markdown file, their printed text, and (name,
    text) of every block shown as a file's contents; shown is the path as
    reported."""
    blocks, files, errors = [], [], []
    lines = open(path, encoding="utf-8").read().split("\n")
    fences = []  # (info, first body line number, body lines, prose before)
    prose, i = [], 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*$", lines[i])
        if not m:
            prose.append(lines[i])
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        i += 1
        fences.append((m.group(1), start + 1, body, " ".join(prose).strip()))
        prose = []
    for n, (info, line, body, before) in enumerate(fences):
        text = "\n".join(body) + "\n"
        if info in ("sh", "bash"):
            blocks.append(Block(shown, line, text))
            continue
        if body and COMMAND_START.match(body[0]):
            errors.append("%s:%d: a ```%s block that begins with a command; make it ```sh so "
                          "that this test runs it" % (shown, line, info))
        if n > 0 and before.endswith("prints:") and fences[n - 1][0] in ("sh", "bash"):
            blocks[-1].units = [(blocks[-1].text, text)]
        m = re.search(r"`([^`]+)` is:$", before)
        if m:
            files.append((m.group(1), text, "%s:%d" % (shown, line)))
    return blocks, files, errors


ROFF_ESCAPES = {r"\(aq": "'", r"\(dq": '"', r"\-": "-", r"\e": "\\", r"\&": "", r"\ ": " "}


def unroff(text, where):
    out, i = [], 0
    while i < len(text):
        if text[i] != "\\":
            out.append(text[i])
            i += 1
            continue
        for escape, plain in ROFF_ESCAPES.items():
            if text.startswith(escape, i):
                out.append(plain)
                i += len(escape)
                break
        else:
            raise ValueError("%s: roff escape %r that this test cannot read" % (where, text[i:i + 3]))
    return "".join(out)


def manual_blocks(path, shown):
    """The examples of a manual page's EXAMPLES section: one block per
    .nf/.fi region. A region of "$ command" lines is a transcript: each
    command with the lines under it as its output ("$ cat FILE" makes FILE);
    any other region is a block of commands."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    in_examples, region, start = False, None, 0
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH"):
            in_examples = line.split(None, 1)[1:] == ["EXAMPLES"]
            continue
        if not in_examples:
            continue
        if line == ".nf":
            region, start = [], number + 1
        elif line == ".fi" and region is not None:
            blocks.append(manual_block(shown, start, region))
            region = None
        elif region is not None:
            if line.startswith("."):
                raise ValueError("%s:%d: a request inside an example" % (shown, number))
            region.append(unroff(line, "%s:%d" % (shown, number)))
    return blocks


def manual_block(shown, start, region):
    block = Block(shown, start, "\n".join(region) + "\n")
    if not region or not region[0].startswith("$ "):
        return block
    steps = []  # [command, output lines]
    continued = False
    for line in region:
        if continued:
            steps[-1][0] += "\n" + line
        elif line.startswith("$ "):
            steps.append([line[2:], []])
        else:
            steps[-1][1].append(line)
        continued = line.endswith("\\") and not steps[-1][1]
    block.units = []
    for command, output in steps:
        shown_output = "".join(o + "\n" for o in output)
        m = re.match(r"^cat (\S+)$", command)
        if m:
            # The transcript shows the file: make it as shown.
            block.units.append(("cat > %s <<'__ZUNDERVIK_EXAMPLE__'\n%s__ZUNDERVIK_EXAMPLE__\n"
                                % (m.group(1), shown_output), None))
        else:
            block.units.append((command + "\n", shown_output))
    return block


def run_session(name, blocks, directory, env, scheduler, scratch):
    """Runs the blocks of one file in one shell; returns the failures."""
    units_dir = os.path.join(scratch, "units", name.replace("/", "_"))
    os.makedirs(units_dir)
    rc = os.path.join(units_dir, "rc")
    with open(rc, "w") as out:
        out.write("__units=%s\nexec 3>>\"$__units/markers\"\n%s" % (sh_quote(units_dir), SHELL_RC))
    script, index = [], []
    for block in blocks:
        if block.covered_by:
            continue
        for text, expected in block.units:
            for placeholder, value in PLACEHOLDERS.items():
                text = text.replace(placeholder, value.format(scheduler=scheduler))
            index.append((block, text, expected))
            script.append("__unit %d\n%s" % (len(index), text))
    if not index:
        return []
    script.append("__unit end\n")
    markers = os.path.join(units_dir, "markers")
    with open(os.path.join(units_dir, "shell.err"), "w") as err:
        try:
            subprocess.run(["bash", "--rcfile", rc, "--noprofile", "--noediting", "-i"],
                           input="".join(script).encode(), cwd=directory, env=env,
                           stdout=subprocess.DEVNULL, stderr=err, timeout=900)
        except subprocess.TimeoutExpired:
            pass  # reported below as a shell that stopped in its block
    events = read(markers).split("\n")
    started = [e.split(" ", 1)[1] for e in events if e.startswith("start ")]
    failed = [e for e in events if e.startswith("fail ")]
    failures = []
    for number, (block, text, expected) in enumerate(index, 1):
        if str(number) not in started:
            break
        out = read(os.path.join(units_dir, "%d.out" % number))
        err = read(os.path.join(units_dir, "%d.err" % number))
        last = started[-1] == str(number)
        if last and failed:
            _, status, command = failed[0].split(" ", 2)
            failures.append("%s: `%s` exited with status %s\n%s" %
                            (block.where(), command.strip(), status, tail(out, err)))
        elif last and "end" not in started:
            failures.append("%s: the shell stopped in this block (a command read the rest as "
                            "its input, or the shell exited)\n%s" % (block.where(), tail(out, err)))
        elif expected is not None and out != expected:
            failures.append("%s: `%s` printed\n%s\nwhere the document shows\n%s" %
                            (block.where(), text.strip(), out, expected))
    return failures


def tail(out, err):
    text = ("stdout:\n" + out[-2000:] if out else "") + ("stderr:\n" + err[-2000:] if err else "")
    return text or "(nothing on stdout or stderr)"


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def refusing(bin_dir, name):
    path = os.path.join(bin_dir, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\necho '%s: this test installs no package (%s '\"$*\"')' >&2\nexit 1\n"
                  % (name, name))
    os.chmod(path, 0o755)


def start_cluster():
    cluster = subprocess.Popen(["/usr/bin/python3", "-c", CLUSTER], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = cluster.stdout.readline().decode().strip()
    if not address.startswith("tcp://127.0.0.1:"):
        cluster.kill()
        raise RuntimeError("the test's Dask cluster did not start (%r)" % address)
    return cluster, address


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    for tool in ("zundervik", "zundervik-export", "zundervik-explain"):
        if not os.access(os.path.join(build, tool), os.X_OK):
            sys.exit("%s: no %s in it" % (build, tool))
    docs = ["README.md"] + sorted(
        "docs/" + f for f in os.listdir(os.path.join(source, "docs")) if f.endswith((".md", ".1")))

    errors, all_blocks, shown_files = [], {}, {}
    for doc in docs:
        path = os.path.join(source, doc)
        if doc.endswith(".md"):
            blocks, files, found = markdown_blocks(path, doc)
            errors += found
            shown_files[doc] = files
        else:
            blocks = manual_blocks(path, doc)
        if blocks:
            all_blocks[doc] = blocks

    readme_sh = all_blocks.get("README.md", [])
    for doc, blocks in all_blocks.items():
        for block in blocks:
            for where, holds, test in COVERED_ELSEWHERE:
                if where == doc and holds in block.text:
                    block.covered_by = test
            if block.covered_by:
                if block not in readme_sh[:2]:
                    errors.append("%s: covered by %s only as one of README.md's first two sh "
                                  "blocks, which it is not" % (block.where(), block.covered_by))
            elif BUILD_COMMAND.search(block.text):
                errors.append("%s: a build, which this test does not run; run it in another test "
                              "and list it in COVERED_ELSEWHERE" % block.where())

    scratch = tempfile.mkdtemp(prefix="zundervik-docs.")
    cluster = None
    try:
        home = os.path.join(scratch, "home")
        refuse_dir = os.path.join(scratch, "refuse")
        tools_dir = os.path.join(scratch, "tools")
        for d in (home, refuse_dir, tools_dir):
            os.makedirs(d)
        refusing(refuse_dir, "apt-get")
        refusing(refuse_dir, "sudo")
        for tool in ("zundervik", "zundervik-export", "zundervik-explain"):
            os.symlink(os.path.join(build, tool), os.path.join(tools_dir, tool))
        system_path = "/usr/sbin:/usr/bin:/sbin:/bin"
        env = {"HOME": home, "LANG": "C.UTF-8", "TERM": "dumb",
               "USER": os.environ.get("USER", "root"), "LOGNAME": os.environ.get("LOGNAME", "root")}

        if any(p in b.text for blocks in all_blocks.values() for b in blocks
               if not b.covered_by for p in PLACEHOLDERS if p.startswith("tcp://")):
            cluster, scheduler = start_cluster()
        else:
            scheduler = None

        report = []
        for doc, blocks in all_blocks.items():
            if doc == "README.md":
                directory = os.path.join(scratch, "source")
                # The tree as a clone has it: no build, no npm packages of
                # the benchmarks.
                shutil.copytree(source, directory, symlinks=True,
                                ignore=lambda d, names: [n for n in names if n == "node_modules"
                                                         or (d == source and n in ("build", ".git"))])
                os.makedirs(os.path.join(directory, "build"))
                os.symlink(build, os.path.join(directory, "build", "tool"))
                path = refuse_dir + ":" + system_path
            else:
                directory = os.path.join(scratch, "work", doc.replace("/", "_"))
                os.makedirs(directory)
                path = tools_dir + ":" + refuse_dir + ":" + system_path
            for name, fixture in FIXTURES.get(doc, {}).items():
                target = os.path.join(directory, name)
                if callable(fixture):
                    with open(target, "w") as out:
                        out.write(fixture())
                else:
                    shutil.copyfile(os.path.join(source, fixture), target)
            failures = run_session(doc, blocks, directory, dict(env, PATH=path), scheduler,
                                   scratch)
            errors += failures
            if not failures:
                errors += check_shown_files(doc, shown_files.get(doc, []), directory)
                if doc == "README.md":
                    errors += check_package_line(source, directory)
            for block in blocks:
                report.append("%s: %s" % (block.where(), block.covered_by or "run here"))
        print("\n".join(report))
    finally:
        if cluster:
            cluster.stdin.close()
            try:
                cluster.wait(timeout=60)
            except subprocess.TimeoutExpired:
                cluster.kill()
        shutil.rmtree(scratch, ignore_errors=True)
    if errors:
        print("\n\n".join(errors))
        sys.exit(1)
    print("every command block ran as it stands")


def check_shown_files(doc, files, directory):
    """A block shown as the contents of a file the blocks made."""
    errors = []
    for name, text, where in files:
        found = [os.path.join(d, name) for d, _, names in os.walk(directory) if name in names]
        if not found:
            errors.append("%s: shows %s, which no block of %s made" % (where, name, doc))
        for f in found:
            if read(f) != text:
                errors.append("%s: %s differs from the block:\n%s" % (where, f, read(f)))
    return errors


def check_package_line(source, directory):
    """The README's package line installs the package its Install block made."""
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    packages = re.findall(r"`(?:sudo )?apt install \./(\S+\.deb)`", text)
    if not packages:
        return ["README.md: no `apt install ./...deb` line for the package"]
    return ["README.md: `apt install ./%s`: no such file after the Install block" % p
            for p in packages if not os.path.exists(os.path.join(directory, p))]


if __name__ == "__main__":
    main()
