"""Runs examples/python/pomra_example.py as a point-of-sale program against a real
pomra-server (manual clock, traffic off): every check of pos_checks (testing/python),
each with a server of its own on ports the system picks, named in the POMRA_
environment. Usage: run_example.py <example> <work folder>; the server and the
library come from POMRA_SERVER and POMRA_CLIENT_LIBRARY.

Then one sale (--sales 1, after which it ends by itself) on the default ports, with no
POMRA_ address in the environment, which the example then takes from the package. That run happens in a network namespace of
its own (unshare), whose loopback no other program uses, so that it cannot meet
another server on those ports; where no namespace can be made, it says so and that
run is left out."""

import os
import shutil
import subprocess
import sys

import pomra
import pos_checks  # from PYTHONPATH: testing/python

DEFAULT_PORTS_FLAG = "--default-ports"


def on_default_ports(example, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("POMRA_") or k in (
        "POMRA_SERVER", "POMRA_CLIENT_LIBRARY")}
    ports = ("--call-port", str(pomra.Defaults.CallPort), "--events-port", str(pomra.Defaults.EventsPort))
    pos_checks.run_check(pos_checks.one_sale_then_end, [sys.executable, example, "--sales", "1"],
                         os.environ["POMRA_SERVER"], work, extra_args=ports, pos_env=env)


def main():
    if sys.argv[1] == DEFAULT_PORTS_FLAG:
        # In the namespace: its loopback starts down.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        on_default_ports(sys.argv[2], sys.argv[3])
        return
    example, work = sys.argv[1:3]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if pos_checks.main([sys.executable, example]) != 0:
        sys.exit("the example failed a check of a point-of-sale program")
    if (shutil.which("unshare") is None or shutil.which("ip") is None or
            subprocess.run(["unshare", "--map-root-user", "--net", "true"]).returncode != 0):
        print("not run on the default ports: no network namespace can be made here")
        return
    inner = subprocess.run(["unshare", "--map-root-user", "--net", sys.executable, __file__, DEFAULT_PORTS_FLAG, example,
                            work], timeout=180)
    if inner.returncode != 0:
        sys.exit("the example failed on the default ports")
    print("OK: on the default ports")


if __name__ == "__main__":
    main()
