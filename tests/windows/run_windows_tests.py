#!/usr/bin/python3
"""Runs a Windows test program under Wine against a real pomra-server.

  run_windows_tests.py --wine LOADER --prepare
      sets up the Wine prefix of WINEPREFIX (once, before the tests);
  run_windows_tests.py --wine LOADER --server PATH PROGRAM
      starts the server (ports the system picks, the manual clock, no
      traffic), then PROGRAM under Wine with the server's address and ports
      as arguments and its control token in POMRA_CONTROL_TOKEN; the exit
      status is the program's.

WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES come from the environment.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

PROGRAM_TIMEOUT_S = 240


def prepare(wine):
    start = time.monotonic()
    subprocess.run([wine, "wineboot", "--init"], check=True, stdin=subprocess.DEVNULL)
    wineserver = os.path.join(os.path.dirname(wine), "wineserver")
    subprocess.run([wineserver, "--wait"], check=True)
    print("Wine prefix %s ready in %.1f s" % (os.environ["WINEPREFIX"], time.monotonic() - start))
    return 0


def run(wine, server_binary, program):
    from pomra_server import ServerProcess  # from PYTHONPATH: testing/python

    work = tempfile.mkdtemp(prefix="pomra-windows-")
    server = None
    try:
        server = ServerProcess(server_binary, work, start_timeout=30)
        env = dict(os.environ, POMRA_CONTROL_TOKEN=server.token)
        command = [wine, program, server.host, str(server.call_port), str(server.events_port)]
        print("$ " + " ".join(command), flush=True)
        start = time.monotonic()
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=PROGRAM_TIMEOUT_S)
        print(done.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), end="")
        print("exit status %d after %.1f s" % (done.returncode, time.monotonic() - start))
        if done.returncode != 0:
            print("server log:\n" + server.log(), file=sys.stderr)
        return 1 if done.returncode != 0 else 0
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--prepare", action="store_true")
    parser.add_argument("--server")
    parser.add_argument("program", nargs="?")
    options = parser.parse_args()
    if options.prepare:
        return prepare(options.wine)
    if not options.server or not options.program:
        parser.error("--server and PROGRAM are needed unless --prepare")
    return run(options.wine, options.server, options.program)


if __name__ == "__main__":
    sys.exit(main())
