"""Runs examples/python/pomra_example.py against a real pomra-server (manual clock,
traffic off) and checks what it prints. The example plays the customer through the
control token's file. Usage: run_example.py <example> <work folder>; the server and
the library come from POMRA_SERVER and POMRA_CLIENT_LIBRARY."""

import os
import shutil
import subprocess
import sys

from pomra_server import ServerProcess  # from PYTHONPATH: testing/python

example, work = sys.argv[1:3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
server = ServerProcess(os.environ["POMRA_SERVER"], work)
try:
    run = subprocess.run([sys.executable, example, "--host", server.host, "--call-port", str(server.call_port),
                          "--events-port", str(server.events_port), "--pump", "2",
                          "--control-token-file", server.token_file],
                         capture_output=True, text=True, timeout=120)
finally:
    server.stop()
print(run.stdout)
print(run.stderr, file=sys.stderr)
if run.returncode != 0:
    print(server.log(), file=sys.stderr)
    sys.exit(f"the example failed with status {run.returncode}")
for expected in ("Logged on", "pumps:", "Authorised pump 2", "delivery", "Cleared delivery", "Logged off"):
    if expected not in run.stdout:
        sys.exit(f"the example did not print {expected!r}")
print("OK")
