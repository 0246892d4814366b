"""Runs examples/python/pomra_example.py against a real pomra-server (manual clock,
traffic off) and checks what it prints. The example plays the customer through the
control token's file. Usage: run_example.py <example> <work folder>; the server and
the library come from POMRA_SERVER and POMRA_CLIENT_LIBRARY.

It runs twice: on ports the system picks, named on the example's command line; and
on the default ports, which the example then takes from the package. The second run
happens in a network namespace of its own (unshare), whose loopback no other program
uses, so that it cannot meet another server on those ports; where no namespace can
be made, it says so and that run is left out."""

import os
import shutil
import subprocess
import sys

import pomra
from pomra_server import ServerProcess  # from PYTHONPATH: testing/python

DEFAULT_PORTS_FLAG = "--default-ports"


def run_example(example, work, default_ports):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ports = (pomra.Defaults.CallPort, pomra.Defaults.EventsPort) if default_ports else (0, 0)
    server = ServerProcess(os.environ["POMRA_SERVER"], work,
                           extra_args=("--call-port", str(ports[0]), "--events-port", str(ports[1])))
    port_args = [] if default_ports else ["--call-port", str(server.call_port), "--events-port",
                                          str(server.events_port)]
    try:
        run = subprocess.run([sys.executable, example, "--host", server.host] + port_args +
                             ["--pump", "2", "--control-token-file", server.token_file],
                             capture_output=True, text=True, timeout=120)
    finally:
        server.stop()
    print(run.stdout)
    print(run.stderr, file=sys.stderr)
    if run.returncode != 0:
        print(server.log(), file=sys.stderr)
        sys.exit(f"the example failed with status {run.returncode}")
    expected = ["Logged on", "pumps:", "Authorised pump 2", "delivery", "Cleared delivery", "Logged off"]
    if default_ports:
        expected.append(f"Logged on to {server.host}:{pomra.Defaults.CallPort} (events {pomra.Defaults.EventsPort})")
    for line in expected:
        if line not in run.stdout:
            sys.exit(f"the example did not print {line!r}")


def main():
    if sys.argv[1] == DEFAULT_PORTS_FLAG:
        # In the namespace: its loopback starts down.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        run_example(sys.argv[2], sys.argv[3], default_ports=True)
        return
    example, work = sys.argv[1:3]
    run_example(example, os.path.join(work, "chosen-ports"), default_ports=False)
    print("OK: on the ports given")
    if (shutil.which("unshare") is None or shutil.which("ip") is None or
            subprocess.run(["unshare", "--map-root-user", "--net", "true"]).returncode != 0):
        print("not run on the default ports: no network namespace can be made here")
        return
    inner = subprocess.run(["unshare", "--map-root-user", "--net", sys.executable, __file__, DEFAULT_PORTS_FLAG, example,
                            os.path.join(work, "default-ports")], timeout=180)
    if inner.returncode != 0:
        sys.exit("the example failed on the default ports")
    print("OK: on the default ports")


if __name__ == "__main__":
    main()
