"""rpc.discover's answer checked by an OpenRPC tool that is not ours: npm's
@open-rpc/schema-utils-js validates it against the OpenRPC meta-schema and resolves
every reference (tests/openrpc-check/validate.js).

  openrpc_tool_test.py SERVER VALIDATE_JS NODE_MODULES NODE
Exits 77 (skipped) when node or the npm package is missing (scripts/install-deps.sh
installs them). Run with testing/python on PYTHONPATH.
"""
import json
import os
import subprocess
import sys
import tempfile

from pomra_server import Line, ServerProcess  # from PYTHONPATH: testing/python

SKIP = 77
DEADLINE = 30
SERVER, VALIDATE_JS, NODE_MODULES, NODE = sys.argv[1:5]

if not NODE or not os.path.isfile(NODE):
    print('skipped: no node (Debian package nodejs)')
    sys.exit(SKIP)
if not os.path.isdir(os.path.join(NODE_MODULES, '@open-rpc', 'schema-utils-js')):
    print('skipped: @open-rpc/schema-utils-js is not installed in %s (scripts/install-deps.sh test)' % NODE_MODULES)
    sys.exit(SKIP)


def check(document, what):
    run = subprocess.run([NODE, VALIDATE_JS], input=json.dumps(document), capture_output=True, text=True,
                         env=dict(os.environ, NODE_PATH=NODE_MODULES), timeout=DEADLINE)
    return run.returncode, (run.stdout + run.stderr).strip()


with tempfile.TemporaryDirectory(prefix='rpc-openrpc-tool-') as folder:
    server = ServerProcess(SERVER, folder, start_timeout=DEADLINE, timeout=DEADLINE)
    try:
        line = Line(server.call_port, timeout=DEADLINE)
        document = line.result('rpc.discover')
        line.close()
    finally:
        server.stop()

code, output = check(document, 'rpc.discover')
if code != 0:
    sys.exit('rpc.discover: the OpenRPC tool finds the document invalid:\n' + output)
# The tool must be able to tell: a document without its methods is refused.
broken = dict(document)
del broken['methods']
code, output = check(broken, 'a document without methods')
if code == 0:
    sys.exit('the OpenRPC tool accepted a document without methods; it checks nothing')
print('rpc.discover: valid for @open-rpc/schema-utils-js')
