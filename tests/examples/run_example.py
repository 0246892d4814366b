#!/usr/bin/python3
"""Builds the C example on the client library the way its users do, and runs
it against a real pomra-server.

The example is built in one of three ways, each with nothing but what the
library's files say, or given ready-built:

  --pkg-config DIR   cc $CFLAGS $(pkg-config --cflags --libs pomra-client),
                     with PKG_CONFIG_PATH=DIR
  --make DIR         the example's own Makefile, with PKG_CONFIG_PATH=DIR
  --cmake PREFIX     the example's CMake project (find_package(PomraClient)),
                     with CMAKE_PREFIX_PATH=PREFIX
  --prebuilt PROGRAM a program built elsewhere (the Windows build's, run
                     with --emulator, Wine's loader)

--sysroot ROOT sets PKG_CONFIG_SYSROOT_DIR for the first two. A program
built here must name PomraClient.dll (and no path) as a needed library and
have a RUNPATH that starts with --runpath. It then runs against a server of its own
(--server, on ports the system picks, the manual clock, no traffic): wrong
command lines and no server; then, as a point-of-sale program, every check of
pos_checks (testing/python: sales, card reads, presets, foreign locks, missed
deliveries, dropped connections and a restarted server, each with a server of its
own named in the environment, the station played through pomra.Forecourt), and one
sale with the server on its command line, after which it ends. --library-dir puts that folder first on the library path
(for a library unpacked away from its fixed path).

CFLAGS and LDFLAGS from the environment are added to every build (the
sanitizer flags of a sanitizer build).
"""
import argparse
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pos_checks  # from PYTHONPATH: testing/python, with the pomra package
from pomra_server import run_checks

EXAMPLE_CFLAGS = ["-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic"]
STEP_TIMEOUT_S = 60
# What runs the example: nothing for a program of this system, Wine's loader
# for a Windows one.
EMULATOR = []


class Failure(Exception):
    pass


def run(command, env=None, cwd=None):
    print("$ " + " ".join(shlex.quote(c) for c in command), flush=True)
    done = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=600)
    if done.returncode != 0:
        raise Failure("%s failed (%d):\n%s" % (command[0], done.returncode, done.stdout))
    return done.stdout


# ---- Building ----------------------------------------------------------------

def pkg_config_env(path, sysroot):
    env = dict(os.environ, PKG_CONFIG_PATH=path)
    # Only the given folder: a pomra-client.pc installed on this machine must not answer instead.
    env["PKG_CONFIG_LIBDIR"] = path
    if sysroot:
        env["PKG_CONFIG_SYSROOT_DIR"] = sysroot
    else:
        env.pop("PKG_CONFIG_SYSROOT_DIR", None)
    return env


def build_with_pkg_config(source, out, path, sysroot):
    env = pkg_config_env(path, sysroot)
    flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "pomra-client"], env=env))
    print("pkg-config: " + " ".join(flags))
    binary = os.path.join(out, "pomra_example")
    run([os.environ.get("CC", "cc")] + shlex.split(os.environ.get("CFLAGS", "")) + EXAMPLE_CFLAGS +
        [os.path.join(source, "pomra_example.c"), "-o", binary] + shlex.split(os.environ.get("LDFLAGS", "")) +
        flags)
    return binary


def build_with_make(source, out, path, sysroot):
    copy = os.path.join(out, "c")
    shutil.copytree(source, copy)
    run(["make", "-C", copy], env=pkg_config_env(path, sysroot))
    return os.path.join(copy, "pomra_example")


def build_with_cmake(source, out, prefix):
    build = os.path.join(out, "cmake-build")
    command = ["cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
               "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"]
    if os.environ.get("CC"):
        command.append("-DCMAKE_C_COMPILER=" + os.environ["CC"])
    env = dict(os.environ)
    configured = run(command, env=env)
    if "PomraClient" not in configured and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        raise Failure("the example's CMake project did not configure")
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    found = re.search(r"^PomraClient_DIR:PATH=(.*)$", cache, re.M)
    if not found or not os.path.realpath(found.group(1)).startswith(os.path.realpath(prefix)):
        raise Failure("find_package(PomraClient) did not take the package under %s: %s" %
                      (prefix, found.group(1) if found else "not found"))
    run(["cmake", "--build", build, "--verbose"])
    return os.path.join(build, "pomra_example")


def check_linkage(binary, runpath):
    dynamic = run(["readelf", "-d", binary])
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    if "PomraClient.dll" not in needed:
        raise Failure("the example does not need PomraClient.dll by its name: %s" % needed)
    found = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", dynamic)
    if not found or found.group(1).split(":")[0] != runpath:
        raise Failure("the example's RUNPATH does not start with %s: %s" % (runpath, found and found.group(1)))
    print("linkage: NEEDED PomraClient.dll, RUNPATH %s" % found.group(1))


# ---- Reading the example's output -----------------------------------------------

def read_line(stream, deadline, what):
    """One line from a pipe, or a Failure once the deadline has passed."""
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise Failure("no %s in time (so far: %r)" % (what, line))
        byte = os.read(stream.fileno(), 1)
        if not byte:
            raise Failure("the pipe closed before %s (so far: %r)" % (what, line))
        line += byte
    return text(line)


# ---- The example's runs ---------------------------------------------------------

def start_example(binary, args, library_dir):
    env = dict(os.environ)
    if library_dir:
        env["LD_LIBRARY_PATH"] = library_dir + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    command = EMULATOR + [binary] + args
    print("$ " + " ".join(shlex.quote(a) for a in command), flush=True)
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def text(output):
    """A stream's bytes as text; a Windows program's line ends are CR LF."""
    return output.decode("utf-8").replace("\r\n", "\n")


def finish(process):
    try:
        out, err = process.communicate(timeout=STEP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise Failure("the example did not end in time:\n%s" % out.decode("utf-8", "replace"))
    return process.returncode, text(out), text(err)


def expect_lines(output, patterns, what, err=""):
    """Every pattern matches a line of output, in this order."""
    lines = output.splitlines()
    at = 0
    for pattern in patterns:
        while at < len(lines) and not re.fullmatch(pattern, lines[at]):
            at += 1
        if at == len(lines):
            raise Failure("%s: no line matching %r after the earlier ones in:\n%s%s" % (what, pattern, output, err))
        at += 1


def unused_port():
    """A port bound but not listening, so that a connection to it is refused."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    return holder, holder.getsockname()[1]


def check_command_lines(binary, server, library_dir):
    ports = [str(server.call_port), str(server.events_port)]
    cases = [
        # name, arguments, lines expected on stderr in order
        ("call port out of range", ["127.0.0.1", "70000"], [r"usage: .*"]),
        ("call port not a number", ["127.0.0.1", "51x"], [r"usage: .*"]),
        ("zero sales", ["127.0.0.1"] + ports + ["0"], [r"usage: .*"]),
        ("too many arguments", ["127.0.0.1"] + ports + ["5", "extra"], [r"usage: .*"]),
        ("host not ASCII", ["p\u00f4sto"], [r".*the host must be an ASCII name.*"]),
    ]
    for name, args, patterns in cases:
        code, out, err = finish(start_example(binary, args, library_dir))
        if code != 2:
            raise Failure("%s: exit status %d, not 2:\n%s%s" % (name, code, out, err))
        expect_lines(err, patterns, name)
        if out:
            raise Failure("%s: printed on stdout: %s" % (name, out))
        print("ok: %s" % name)


def check_nothing_listens(binary, library_dir):
    """With no server it tries to log on every second, and a signal ends it with status 0."""
    holder, closed_port = unused_port()
    try:
        process = start_example(binary, ["127.0.0.1", str(closed_port), str(closed_port)], library_dir)
        deadline = time.monotonic() + STEP_TIMEOUT_S
        refused = r"logon to 127\.0\.0\.1:%d \(events %d\): error 3: N\u00e3o foi poss\u00edvel conectar ao servidor"
        for attempt in range(2):
            line = read_line(process.stdout, deadline, "logon attempt %d" % (attempt + 1))
            while line.startswith("library version"):
                line = read_line(process.stdout, deadline, "logon attempt %d" % (attempt + 1))
            if not re.fullmatch(refused % (closed_port, closed_port), line.rstrip("\n")):
                raise Failure("not a refused logon: %r" % line)
        process.send_signal(pos_checks.STOP_SIGNAL)
        code, out, err = finish(process)
        if code != 0:
            raise Failure("status %d after its signal:\n%s%s" % (code, out, err))
    finally:
        holder.close()
    print("ok: nothing listens: a logon every second until a signal, then status 0")


def check_as_pos(binary, server_binary, library_dir):
    """Every check of a point-of-sale program (pos_checks), the server named in the
    environment; then a sale with the server named on the command line and a count of
    sales, after which the program ends by itself."""
    if library_dir:
        os.environ["LD_LIBRARY_PATH"] = library_dir + (":" + os.environ["LD_LIBRARY_PATH"]
                                                       if os.environ.get("LD_LIBRARY_PATH") else "")
    failed = []
    for check in pos_checks.CHECKS:
        with tempfile.TemporaryDirectory(prefix="pomra-pos-") as folder:
            try:
                note = pos_checks.run_check(check, EMULATOR + [binary], server_binary, folder)
                print("ok: %s%s" % (check.__name__, ": " + note if note else ""), flush=True)
            except pos_checks.Failure as failure:
                failed.append("%s: %s" % (check.__name__, failure))
    if failed:
        raise Failure("\n".join(failed))

    env_without_server = {k: v for k, v in os.environ.items() if not k.startswith("POMRA_")}
    with tempfile.TemporaryDirectory(prefix="pomra-pos-") as folder:
        pos_checks.run_check(pos_checks.one_sale_then_end,
                             lambda server: EMULATOR + [binary, server.host, str(server.call_port),
                                                        str(server.events_port), "1"],
                             server_binary, folder, pos_env=env_without_server)
    print("ok: the server on the command line, one sale and the end")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    how = parser.add_mutually_exclusive_group(required=True)
    how.add_argument("--pkg-config", metavar="DIR")
    how.add_argument("--make", metavar="DIR")
    how.add_argument("--cmake", metavar="PREFIX")
    how.add_argument("--prebuilt", metavar="PROGRAM")
    parser.add_argument("--sysroot")
    parser.add_argument("--source", help="the example's folder")
    parser.add_argument("--server", required=True)
    parser.add_argument("--runpath")
    parser.add_argument("--library-dir")
    parser.add_argument("--emulator", help="runs the program (with --prebuilt)")
    options = parser.parse_args()
    if not options.prebuilt and not (options.source and options.runpath):
        parser.error("--source and --runpath are needed to build the example")
    if options.emulator:
        EMULATOR.append(options.emulator)
        pos_checks.STOP_SIGNAL = signal.SIGINT

    def checks(server, work):
        if options.pkg_config:
            binary = build_with_pkg_config(options.source, work, options.pkg_config, options.sysroot)
        elif options.make:
            binary = build_with_make(options.source, work, options.make, options.sysroot)
        elif options.cmake:
            binary = build_with_cmake(options.source, work, options.cmake)
        else:
            binary = options.prebuilt
        if not options.prebuilt:
            check_linkage(binary, options.runpath)
        check_command_lines(binary, server, options.library_dir)
        check_nothing_listens(binary, options.library_dir)
        check_as_pos(binary, options.server, options.library_dir)

    return run_checks(options.server, "pomra-example-", checks, failures=(Failure,), start_timeout=30,
                      timeout=STEP_TIMEOUT_S)


if __name__ == "__main__":
    sys.exit(main())
