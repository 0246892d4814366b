"""Every example of rpc.discover against the real pomra-server: run in the document's
order on a fresh server (the built-in station, the manual clock, the traffic off),
each answers exactly the result (or the error, x-error) the document gives with it.
A mismatch fails and names the method.

  examples_test.py SERVER RESULTS_JSON            checks the document's examples
  examples_test.py SERVER RESULTS_JSON --update   writes what the server answers to
                                                  RESULTS_JSON (server/rpc/example-results.json),
                                                  which the next build puts in the document

Each call goes on a connection of its kind: the client library's on one logged on as
ClientID 1, the control methods and rpc.discover on one that holds the control token,
ClientLogonEx, ClientLogoff and sim.Authenticate on their own, Subscribe on the events
port. Secret result members (the session token) are checked for a value and shown as a
placeholder; rpc.discover's result is the document itself, {"$ref": "#"}.
Run with testing/python on PYTHONPATH.
"""
import json
import sys
import tempfile
import unittest

from pomra_server import Line, ServerProcess  # from PYTHONPATH: testing/python

SERVER, RESULTS = sys.argv[1:3]
UPDATE = '--update' in sys.argv[3:]
del sys.argv[1:]
DEADLINE = 30
SECRET = '<secret>'
THIS_DOCUMENT = {'$ref': '#'}


def answer_of(reply, method, document):
    """The reply as the document gives it: {"result": ...} or {"error": ...}."""
    if 'error' in reply:
        return {'error': reply['error']}
    result = reply['result']
    if result == document:
        return {'result': THIS_DOCUMENT}
    properties = method['result']['schema'].get('properties', {})
    for name, schema in properties.items():
        if schema.get('x-secret') and isinstance(result, dict) and name in result:
            assert isinstance(result[name], str) and result[name], '%s: %s is empty' % (method['name'], name)
            result[name] = SECRET
    return {'result': result}


def documented(method):
    example = method['examples'][0]
    if 'x-error' in example:
        return {'error': example['x-error']}
    if 'result' in example:
        return {'result': example['result']['value']}
    return None


class ExamplesTest(unittest.TestCase):
    def test_every_example_answers_its_documented_result(self):
        with tempfile.TemporaryDirectory(prefix='rpc-examples-') as folder:
            server = ServerProcess(SERVER, folder, start_timeout=DEADLINE, timeout=DEADLINE)
            try:
                answers, document = self.run_examples(server)
            finally:
                server.stop()
        if UPDATE:
            with open(RESULTS, 'w') as f:
                json.dump(answers, f, indent=1, sort_keys=True)
                f.write('\n')
            print('wrote %d example results to %s; rebuild the server' % (len(answers), RESULTS))
            return
        stale = []
        for method in document['methods']:
            if documented(method) != answers[method['name']]:
                stale.append('%s: documented %s, answered %s' % (
                    method['name'], json.dumps(documented(method))[:300], json.dumps(answers[method['name']])[:300]))
        self.assertFalse(stale, 'examples whose documented result is not what the server answers '
                         '(examples_test.py --update rewrites server/rpc/example-results.json):\n' + '\n'.join(stale))

    def run_examples(self, server):
        token = server.token
        connections = []

        def line(port=None):
            connection = Line(port or server.call_port, timeout=DEADLINE)
            connections.append(connection)
            return connection

        control = line()
        control.result('sim.Authenticate', {'Token': token})
        client = line()
        client.result('ClientLogonEx', {'ClientID': 1, 'ClientType': 1})
        document = control.result('rpc.discover')
        answers = {}
        try:
            for method in document['methods']:
                name = method['name']
                params = {p['name']: p['value'] for p in method['examples'][0]['params']}
                for p in method['params']:
                    if p.get('x-secret'):
                        params[p['name']] = token
                if method['x-port'] == 'events':
                    reply = line(server.events_port).send(name, params, with_id=False)
                elif name in ('ClientLogonEx', 'sim.Authenticate'):
                    own = line()
                    reply = own.send(name, params)
                    if name == 'ClientLogonEx' and 'result' in reply:
                        own.result('ClientLogoff')  # done before its reply: the logon is gone
                elif name == 'ClientLogoff':
                    own = line()
                    own.result('ClientLogonEx', {'ClientID': 2, 'ClientType': 1})
                    reply = own.send(name, params)
                elif method['x-access'] == 'logon':
                    reply = client.send(name, params)
                else:
                    reply = control.send(name, params)
                answers[name] = answer_of(reply, method, document)
        finally:
            for connection in connections:
                connection.close()
        return answers, document


if __name__ == '__main__':
    unittest.main(verbosity=2)
