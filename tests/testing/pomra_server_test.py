"""The Python drivers' server fixture: a control connection outlives a call that timed
out, and a late reply is never taken for the next call's.

    pomra_server_test.py <pomra-server>"""

import shutil
import sys
import tempfile
import unittest

from pomra_server import Line, ServerProcess

SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
HELD_BACK_MS = 2000


class ServerFixtureTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="pomra-fixture-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.server = ServerProcess(SERVER, folder)
        self.addCleanup(self.server.stop)

    def test_a_control_call_that_times_out_names_itself_and_the_next_call_works(self):
        self.server.call("ClientLogonEx", ClientID=30, ClientType=1)  # faults apply to clients' calls
        self.server.sim("Fault", Kind="DelayReplies", Milliseconds=HELD_BACK_MS, Count=1)
        with self.assertRaises(TimeoutError) as raised:
            self.server.call("GetPumpsCount", timeout=0.2)
        self.assertEqual(str(raised.exception), "no reply to GetPumpsCount within 0.2 s")
        state = self.server.sim("State")
        self.assertIn("Pumps", state, "the late reply was taken for the next call's")
        self.assertEqual(self.server.call("GetPumpsCount"), {"pCount": 8})

    def test_a_plain_line_skips_a_late_reply_only_when_its_call_timed_out(self):
        line = Line(self.server.call_port)
        self.addCleanup(line.close)
        line.result("ClientLogonEx", {"ClientID": 31, "ClientType": 1})
        self.server.sim("Fault", Kind="DelayReplies", Milliseconds=HELD_BACK_MS, Count=1, Client=31)
        with self.assertRaises(TimeoutError):
            line.send("GetPumpsCount", {}, timeout=0.2)
        self.assertEqual(line.send("GetDeliveriesCount", {})["id"], line.next_id - 1)
        # A reply no call gave up on is handed over as it comes.
        line.sock.sendall(b'{"jsonrpc":"2.0","id":999,"method":"GetPumpsCount"}\n')
        self.assertEqual(line.send("GetPumpsCount", {})["id"], 999)


if __name__ == "__main__":
    unittest.main()
