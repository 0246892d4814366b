"""rpc.discover against the real pomra-server: its answer is a valid OpenRPC document
(the vendored meta-schema, tests/fixtures/openrpc/), it describes every method the
server has and every call of the client library, every described method answers,
and a name it does not describe is unknown to the server.

Run with Debian's /usr/bin/python3 (python3-jsonschema), testing/python on PYTHONPATH:
  discover_test.py SERVER RPC_DIR ENTRY_POINTS_H RESULT_CODES_H META_SCHEMA VERSION
Exits 77 (skipped) when jsonschema is missing.
"""
import json
import os
import re
import sys
import tempfile
import unittest

from pomra_server import Line, ServerProcess  # from PYTHONPATH: testing/python

SKIP = 77
try:
    import jsonschema
except ImportError:
    print('skipped: /usr/bin/python3 lacks jsonschema (Debian package python3-jsonschema)')
    sys.exit(SKIP)

SERVER, RPC_DIR, ENTRY_POINTS_H, RESULT_CODES_H, META_SCHEMA, VERSION = sys.argv[1:7]
del sys.argv[1:7]
DEADLINE = 30
TABLE_FILES = ('ClientMethods.cpp', 'ControlMethods.cpp', 'ServiceMethods.cpp')
METHOD_NOT_FOUND = -32601
INT_RANGES = {'int16': (-2**15, 2**15 - 1), 'int32': (-2**31, 2**31 - 1), 'int64': (-2**63, 2**63 - 1)}


class DiscoverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix='rpc-discover-')
        cls.addClassCleanup(cls.folder.cleanup)
        cls.server = ServerProcess(SERVER, cls.folder.name, start_timeout=DEADLINE, timeout=DEADLINE)
        cls.addClassCleanup(cls.stop_server)
        cls.call_port, cls.events_port = cls.server.call_port, cls.server.events_port
        cls.token = cls.server.token
        stranger = Line(cls.call_port)  # neither logged on nor holding the token
        cls.document = stranger.result('rpc.discover')
        cls.again = stranger.result('rpc.discover')
        stranger.close()
        cls.methods = {m['name']: m for m in cls.document['methods']}
        cls.next_client = 500

    @classmethod
    def stop_server(cls):
        cls.server.stop()
        if cls.server.process.returncode not in (0, -15):
            sys.stderr.write(cls.server.log())
            raise AssertionError('the server ended with status %d' % cls.server.process.returncode)

    def caller(self, logon=True):
        """A connection that holds the control token and, unless told, is logged on."""
        line = Line(self.call_port)
        self.addCleanup(line.close)
        line.result('sim.Authenticate', {'Token': self.token})
        if logon:
            DiscoverTest.next_client += 1
            line.result('ClientLogonEx', {'ClientID': self.next_client, 'ClientType': 1})
        return line

    def test_the_answer_is_valid_under_the_openrpc_meta_schema(self):
        with open(META_SCHEMA) as f:
            meta = json.load(f)
        # The meta-schema's JSON Schemas are those of meta.json-schema.tools, draft 7; it
        # is resolved here, never fetched.
        # That document names draft 7's object form JSONSchemaObject, whose "$ref" member a
        # reference object (an error or schema given by "$ref") is checked against.
        # The meta-schema's JSON Schemas are those of meta.json-schema.tools, draft 7, resolved
        # here, never fetched; that document names draft 7's object form JSONSchemaObject,
        # whose "$ref" member a reference object is checked against. The document is checked
        # a piece at a time (its frame with one method, one schema, ...), each with a fresh
        # resolver: a resolver that stepped into draft 7 and failed a oneOf branch there
        # loses its place and finds no definition in what it checks next.
        def validator():
            draft7 = dict(jsonschema.Draft7Validator.META_SCHEMA)
            draft7['definitions'] = dict(draft7['definitions'], JSONSchemaObject=jsonschema.Draft7Validator.META_SCHEMA)
            store = {'https://meta.json-schema.tools': draft7, 'https://meta.json-schema.tools/': draft7}
            return jsonschema.Draft7Validator(meta, resolver=jsonschema.RefResolver.from_schema(meta, store=store))

        frame = {key: self.document[key] for key in ('openrpc', 'info')}
        frame['methods'] = []
        pieces = [dict(frame, methods=[m]) for m in self.document['methods']]
        pieces += [dict(frame, components={'schemas': {name: schema}})
                   for name, schema in self.document['components']['schemas'].items()]
        pieces += [dict(frame, components={'errors': self.document['components']['errors']})]
        pieces += [dict(frame, **{key: value}) for key, value in self.document.items()
                   if key not in ('openrpc', 'info', 'methods', 'components')]
        self.assertEqual(set().union(*pieces), set(self.document))
        for piece in pieces:
            validator().validate(piece)
        self.assertFalse(validator().is_valid(dict(frame, servers=[{'name': 'calls'}])), 'a server without its url')
        self.assertIn(self.document['openrpc'], meta['properties']['openrpc']['enum'])
        for m in self.document['methods']:
            for param in m['params']:
                jsonschema.Draft7Validator.check_schema(param['schema'])
            jsonschema.Draft7Validator.check_schema(m['result']['schema'])

    def test_the_document_is_constant_and_names_the_server_and_its_version(self):
        self.assertEqual(self.document, self.again)
        self.assertEqual(self.document['info']['title'], 'pomra-server')
        self.assertEqual(self.document['info']['version'], VERSION)

    def test_every_method_of_the_table_is_described_rpc_discover_too(self):
        table = []
        for family in TABLE_FILES:  # in the order Methods.cpp puts them together
            with open(os.path.join(RPC_DIR, family)) as f:
                table += re.findall(r'\{"([A-Za-z0-9.]+)", Family::', f.read())
        self.assertGreater(len(table), 40)
        self.assertEqual([m['name'] for m in self.document['methods']], table)
        self.assertIn('rpc.discover', self.methods)

    def test_every_call_of_the_client_library_is_described(self):
        with open(ENTRY_POINTS_H) as f:
            calls = re.findall(r'^POMRA_CALL\(\s*[^,]+,\s*(\w+)', f.read(), re.M)
        self.assertGreater(len(calls), 20)
        for name in calls:
            self.assertIn(name, self.methods)
            self.assertEqual(self.methods[name]['x-access'], 'logon', name)

    def resolved(self, node):
        """The node, or the component its "$ref" names (a reference must resolve)."""
        ref = node.get('$ref') if isinstance(node, dict) else None
        if ref is None:
            return node
        self.assertTrue(ref.startswith('#/components/'), ref)
        target = self.document
        for key in ref[2:].split('/'):
            self.assertIn(key, target, ref)
            target = target[key]
        return target

    def test_types_are_json_schemas_with_their_ranges(self):
        for m in self.document['methods']:
            for param in m['params']:
                schema = self.resolved(param['schema'])
                self.assertIn('required', param)
                if schema.get('format') in INT_RANGES:  # the type's range, or a narrower one
                    low, high = INT_RANGES[schema['format']]
                    self.assertEqual(schema['type'], 'integer')
                    self.assertTrue(low <= schema['minimum'] <= schema['maximum'] <= high, (m['name'], param))
        tag = {p['name']: self.resolved(p['schema']) for p in self.methods['TagAuthorise']['params']}
        self.assertEqual(tag['Tag']['format'], 'int64')
        # A preset's Value: the widest range, and the exact one by LimitType.
        self.assertEqual((tag['Value']['type'], tag['Value']['minimum'], tag['Value']['maximum']),
                         ('number', 0.001, 9999.999))
        self.assertEqual([(w['param'], w['value'], w['minimum'], w['maximum']) for w in tag['Value']['x-ranges-when']],
                         [('LimitType', 2, 0.01, 9999.99), ('LimitType', 3, 0.001, 9999.999)])
        self.assertIn('LimitType 2', {p['name']: p for p in self.methods['TagAuthorise']['params']}['Value']['description'])
        traffic = {p['name']: self.resolved(p['schema']) for p in self.methods['sim.SetTraffic']['params']}
        self.assertEqual(traffic['Rate'], {'type': 'number', 'exclusiveMinimum': 0, 'maximum': 600})
        self.assertEqual(tag['LimitType']['enum'], [1, 2, 3])
        self.assertEqual(tag['LimitType']['x-enum-varnames'], ['None', 'Money', 'Volume'])
        logon = {p['name']: self.resolved(p['schema']) for p in self.methods['ClientLogonEx']['params']}
        self.assertEqual((logon['ClientID']['minimum'], logon['ClientID']['maximum']), (1, 2**31 - 1))
        result = self.methods['GetCardReadProperties']['result']['schema']
        self.assertEqual(result['type'], 'object')
        self.assertEqual(result['properties']['pName'], {'type': 'string'})

    def running_delivery(self, pump):
        """A delivery running at the pump on the manual clock, stopped and hung up after the test."""
        control = self.caller(logon=False)
        control.result('sim.LiftNozzle', {'Pump': pump, 'Hose': 1})
        control.result('sim.StartFlow', {'Pump': pump})
        self.addCleanup(control.result, 'sim.HangNozzle', {'Pump': pump})
        self.addCleanup(control.result, 'sim.StopFlow', {'Pump': pump})
        control.result('sim.Advance', {'Milliseconds': 2000})  # past the pump's start
        state = control.result('sim.State')
        self.assertTrue([p for p in state['Pumps'] if p['Number'] == pump][0]['ActiveDelivery'], state['Pumps'])

    @staticmethod
    def range_ends(schema):
        """The values just outside a range and at (or, at an open end, just inside) its
        ends, each with whether the server refuses it: a whole step for an integer, for
        a number a step below what a bound's decimals can tell."""
        def step(bound):
            return 1 if schema['type'] == 'integer' else 1e-9 * max(1.0, abs(bound))
        ends = []
        if 'exclusiveMinimum' in schema:
            low = schema['exclusiveMinimum']
            ends += [(low, True), (low + step(low), False)]
        else:
            low = schema['minimum']
            ends += [(low - step(low), True), (low, False)]
        if 'exclusiveMaximum' in schema:
            high = schema['exclusiveMaximum']
            ends += [(high, True), (high - step(high), False)]
        else:
            high = schema['maximum']
            ends += [(high + step(high), True), (high, False)]
        return ends

    def test_a_stated_range_is_the_one_the_server_checks(self):
        """Each parameter with a range narrower than its type: just outside it is refused
        as invalid (invalid params, or the forecourt's invalid parameter), at its ends it
        is not. A number outside the station's numbering (a pump, hose or tank) names
        nothing, and is not found. A range that depends on another parameter is checked
        with each of that parameter's values."""
        with open(RESULT_CODES_H, encoding='utf-8') as f:
            codes = {n: int(c) for c, n in re.findall(r'^POMRA_RESULT\((\d+), (\w+),', f.read(), re.M)}
        range_refusals = {-32602, codes['InvalidParameter']}
        # Where an example is refused before its range is checked, the station it needs;
        # the customers stay away (their rate is checked either way).
        prepared = {'sim.SetFlowRate': (lambda: self.running_delivery(2), {'Pump': 2}),
                    'sim.SetTraffic': (lambda: None, {'On': False})}
        checked = set()
        for m in self.document['methods']:
            example = {p['name']: p['value'] for p in m['examples'][0]['params']}
            if m['name'] in prepared:
                prepare, params = prepared[m['name']]
                prepare()
                example.update(params)
            for param in m['params']:
                schema = self.resolved(param['schema'])
                if not {'minimum', 'exclusiveMinimum'} & set(schema) or \
                        (schema.get('minimum'), schema.get('maximum')) == INT_RANGES.get(schema.get('format')):
                    continue
                cases = [({}, schema)]
                if 'x-ranges-when' in schema:
                    cases = [({w['param']: w['value']}, dict(w, type=schema['type'])) for w in schema['x-ranges-when']]
                    self.assertEqual((schema['minimum'], schema['maximum']),
                                     (min(w['minimum'] for w in schema['x-ranges-when']),
                                      max(w['maximum'] for w in schema['x-ranges-when'])), 'the widest range')
                for given, bounds in cases:
                    checked.add((m['name'], param['name'], json.dumps(given)))
                    for value, invalid in self.range_ends(bounds):
                        with self.subTest(method=m['name'], param=param['name'], given=given, value=value):
                            reply = self.caller(logon=m['name'] != 'ClientLogonEx').send(
                                m['name'], dict(example, **given, **{param['name']: value}))
                            code = reply.get('error', {}).get('code')
                            if invalid:
                                self.assertIn(code, range_refusals | {codes['NotFound']}, reply)
                            else:
                                self.assertNotIn(code, range_refusals, reply)
        for expected in (('sim.SetTraffic', 'Rate'), ('SetDateTime', 'DateTime'), ('SetHosePrices', 'Price2'),
                         ('sim.SetFlowRate', 'FlowMlPerMin'), ('sim.RaiseTankAlarm', 'Mask'), ('sim.LiftNozzle', 'Pump')):
            self.assertIn(expected + ('{}',), checked)
        for limit_type in (2, 3):
            for method in ('LoadPreset', 'TagAuthorise', 'sim.LoadPreset'):
                self.assertIn((method, 'Value', json.dumps({'LimitType': limit_type})), checked)

    def test_the_events_port_and_its_records_are_described(self):
        schemas = self.document['components']['schemas']
        servers = {s['name']: s['url'] for s in self.document['servers']}
        self.assertEqual(servers, {'calls': 'tcp://127.0.0.1:5123', 'events': 'tcp://127.0.0.1:5124'})
        self.assertEqual(self.methods['Subscribe']['x-notifications'], ['Event'])
        event = {n['name']: n for n in self.document['x-notifications']}['Event']
        self.assertEqual([p['name'] for p in event['params']], ['Seq', 'Type', 'Record'])
        types = self.resolved(event['params'][1]['schema'])
        # One record per event type, each with the outputs of its reader in the entry-point list.
        with open(ENTRY_POINTS_H) as f:
            readers = re.findall(r'^POMRA_FETCH\((\w+),\s*\w+,\s*(\w+),\s*\(([^)]*)\)', f.read(), re.M)
        self.assertEqual(len(readers), 9)
        for kind, reader, params in readers:
            value = types['enum'][types['x-enum-varnames'].index(kind)]
            record = self.resolved(event['x-record-by-type'][str(value)])
            names = [p.split('*')[-1].strip() for p in params.split(',')]
            self.assertEqual(set(record['properties']), set(names), reader)
            self.assertEqual(record['required'], names, reader)
        self.assertEqual(set(event['x-record-by-type']), {str(v) for v in types['enum']})
        pump = schemas['PumpRecord']['properties']
        self.assertEqual(self.resolved(pump['State'])['x-enum-varnames'][15], 'EndOfTransaction')
        self.assertEqual(self.resolved(pump['pGradeName']), {'type': 'string'})
        self.assertEqual(self.resolved(pump['pTag'])['format'], 'int64')
        self.assertEqual(self.resolved(pump['Price']), {'type': 'number'})
        self.assertEqual(len(schemas['PumpState']['x-enum-descriptions']), len(schemas['PumpState']['enum']))

    def test_a_real_event_matches_its_record_schema(self):
        """The events a subscription hears (its own logon's client notice, then a server
        notice) carry exactly the members of their types' record schemas."""
        control = self.caller(logon=False)
        events = Line(self.events_port)
        self.addCleanup(events.close)
        DiscoverTest.next_client += 1
        session = control.result('ClientLogonEx', {'ClientID': self.next_client, 'ClientType': 7})['Session']
        events.sock.sendall((json.dumps({'jsonrpc': '2.0', 'method': 'Subscribe', 'params': {'Session': session}})
                             + '\n').encode())
        control.result('sim.ServerEvent', {'Text': 'described'})
        event = self.document['x-notifications'][0]
        while True:
            line = json.loads(events.read_line(what='an event'))
            self.assertEqual(line['method'], 'Event')
            record = self.resolved(event['x-record-by-type'][str(line['params']['Type'])])
            self.assertEqual(set(line['params']['Record']), set(record['properties']), line)
            if line['params']['Type'] == 3 and line['params']['Record'].get('pEventText') == 'described':
                break

    def test_errors_carry_the_texts_of_the_result_codes(self):
        with open(RESULT_CODES_H, encoding='utf-8') as f:
            texts = {int(c): t for c, t in re.findall(r'^POMRA_RESULT\((\d+), \w+, "(.*)"\)', f.read(), re.M)}
        for m in self.document['methods']:
            errors = [self.resolved(e) for e in m['errors']]
            codes = [e['code'] for e in errors]
            self.assertEqual(len(codes), len(set(codes)), m['name'])
            self.assertIn(-32602, codes, m['name'])
            for error in errors:
                if error['code'] > 0:
                    self.assertEqual(error['message'], texts[error['code']], m['name'])
            if m['x-access'] == 'logon':
                self.assertIn(1, codes, m['name'])
            if m['name'].startswith('sim.'):
                self.assertIn(-32001, codes, m['name'])
        self.assertIn(22, [self.resolved(e)['code'] for e in self.methods['TagAuthorise']['errors']])
        self.assertIn(15, [self.resolved(e)['code'] for e in self.methods['ClearDelivery']['errors']])

    def test_who_may_call_and_where(self):
        self.assertEqual(self.methods['rpc.discover']['x-access'], 'anyone')
        self.assertEqual(self.methods['rpc.discover']['x-changes'], False)
        self.assertEqual(self.methods['ClientLogonEx']['x-access'], 'anyone')
        self.assertEqual(self.methods['sim.Advance']['x-access'], 'control-token')
        self.assertEqual(self.methods['Subscribe']['x-port'], 'events')
        self.assertEqual(self.methods['Authorise']['x-events'], [1])
        self.assertIn(4, self.methods['ClientLogonEx']['x-events'])

    def test_secret_parameters_are_described_without_an_example(self):
        token = {p['name']: p for p in self.methods['sim.Authenticate']['params']}['Token']
        self.assertTrue(token['required'])
        self.assertTrue(token.get('x-secret'))
        for m in self.document['methods']:
            secrets = {p['name'] for p in m['params'] if p.get('x-secret')}
            for example in m.get('examples', []):
                self.assertFalse(secrets & {p['name'] for p in example['params']}, m['name'])
        self.assertNotIn(self.token, json.dumps(self.document))

    def test_every_described_method_answers(self):
        for m in self.document['methods']:
            params = {}
            for example in m.get('examples', [])[:1]:
                params = {p['name']: p['value'] for p in example['params']}
            for p in m['params']:
                if p.get('x-secret'):
                    params[p['name']] = self.token
            with self.subTest(method=m['name']):
                if m['x-port'] == 'events':
                    line = Line(self.events_port)
                    self.addCleanup(line.close)
                    reply = line.send(m['name'], params, with_id=False)  # a bogus session: refused, by name
                else:
                    reply = self.caller(logon=m['name'] != 'ClientLogonEx').send(m['name'], params)
                self.assertNotEqual(reply.get('error', {}).get('code'), METHOD_NOT_FOUND, reply)

    def test_a_name_it_does_not_describe_is_unknown(self):
        line = self.caller()
        for name in ('NoSuchMethod', 'rpc.describe', 'rpc.Discover', 'sim.NoSuchThing', 'GetNextPumpEventEx3'):
            self.assertNotIn(name, self.methods)
            self.assertEqual(line.send(name, {})['error']['code'], METHOD_NOT_FOUND, name)

    def test_injected_faults_spare_it(self):
        control = self.caller(logon=False)
        client = self.caller()  # a logon is a client's call, which the fault would refuse
        control.result('sim.Fault', {'Kind': 'RefuseCalls', 'Count': 0})
        try:
            self.assertEqual(client.send('GetPumpsCount')['error']['code'], 18)
            self.assertEqual(client.result('rpc.discover'), self.document)
        finally:
            control.result('sim.Fault', {'Kind': 'Clear'})


if __name__ == '__main__':
    unittest.main(verbosity=2)
