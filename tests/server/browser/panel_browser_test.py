#!/usr/bin/python3
"""The forecourt panel in a real headless Chromium, against a real pomra-server
and a client of our PomraClient.dll.

Usage: panel_browser_test.py SERVER LIBRARY ARTIFACTS (testing/python on PYTHONPATH)
Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import ctypes
import json
import os
import sys
import tempfile
import time
import unittest
import urllib.request

from pomra_server import ServerProcess  # from PYTHONPATH: testing/python

SKIP = 77
# A sanitizer runtime preloaded for the library stays in this process only.
os.environ.pop('LD_PRELOAD', None)
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print('python3-selenium is not installed: skipped')
    sys.exit(SKIP)

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
DEADLINE = 30  # seconds, for a busy machine; every wait ends as soon as its condition holds

SERVER, LIBRARY, ARTIFACTS = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)


def wait_for(condition, what, timeout=DEADLINE):
    """The condition's first true value. The panel redraws a list whole on each
    change, so an element found a moment ago may be gone: that reads as not yet."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
        except StaleElementReferenceException:
            value = None
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError('not within %ss: %s' % (timeout, what))


def fresh(read):
    """What read() gives once it reads elements of one drawing."""
    return wait_for(lambda: [read()], 'a read between two redraws')[0]


class LibraryClient:
    """An event client (type 7) of our PomraClient.dll, through its C interface."""

    def __init__(self, path, call_port, events_port):
        self.lib = ctypes.CDLL(path)
        self.lib.ClientLogonEx.argtypes = [ctypes.c_int32, ctypes.c_int16, ctypes.c_void_p, ctypes.c_uint16,
                                           ctypes.c_uint16, ctypes.c_int32, ctypes.c_int64, ctypes.c_int64,
                                           ctypes.c_int64]
        self.lib.TagAuthorise.argtypes = [ctypes.c_int32, ctypes.c_int64, ctypes.c_int16, ctypes.c_double,
                                          ctypes.c_int16, ctypes.c_int16]
        self.lib.LockDelivery.argtypes = [ctypes.c_int32]
        self.lib.ClearDelivery.argtypes = [ctypes.c_int32, ctypes.c_int16]
        server = self._bstr('127.0.0.1')
        self._check(self.lib.ClientLogonEx(31, 7, server, call_port, events_port, 5000, 0, 0, 0), 'ClientLogonEx')

    def _bstr(self, text):
        # A BSTR: a 32-bit byte count, the UTF-16 characters, a zero character; it points past the count.
        data = text.encode('utf-16-le')
        self._keep = ctypes.create_string_buffer(len(data).to_bytes(4, 'little') + data + b'\0\0')
        return ctypes.addressof(self._keep) + 4

    @staticmethod
    def _check(result, what):
        if result != 0:
            raise AssertionError('%s answered %d' % (what, result))

    def pump_events(self):
        """The (pump number, state) of every pump event waiting now, oldest first."""
        self._check(self.lib.ProcessEvents(), 'ProcessEvents')
        seen = []
        kind = ctypes.c_int16()
        # Type 0: the queue is empty.
        while self.lib.GetNextEventType(ctypes.byref(kind)) == 0 and kind.value != 0:
            if kind.value == 1:
                # GetNextPumpEventEx3 has 43 out parameters; each gets a slot of 8 bytes.
                slots = [ctypes.c_int64() for _ in range(43)]
                self._check(self.lib.GetNextPumpEventEx3(*[ctypes.byref(s) for s in slots]), 'GetNextPumpEventEx3')
                number = ctypes.c_int32.from_buffer(slots[1]).value
                state = ctypes.c_int16.from_buffer(slots[2]).value
                seen.append((number, state))
            else:
                self._check(self.lib.DiscardNextEvent(), 'DiscardNextEvent')
        return seen

    def work_through_card_reads(self):
        """What the demo's card-read button does: authorise each stored read's pump
        with its tag and delete the read, from the front of the list."""
        done = []
        read_id = ctypes.c_int32()
        while self.lib.GetCardReadByOrdinal(1, ctypes.byref(read_id)) == 0:
            number, pump_id, parent = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
            card_type, tag, stamp, name = ctypes.c_int16(), ctypes.c_int64(), ctypes.c_double(), ctypes.c_void_p()
            self._check(self.lib.GetCardReadProperties(read_id, ctypes.byref(number), ctypes.byref(name),
                                                       ctypes.byref(pump_id), ctypes.byref(card_type),
                                                       ctypes.byref(parent), ctypes.byref(tag), ctypes.byref(stamp)),
                        'GetCardReadProperties')
            self._check(self.lib.TagAuthorise(pump_id.value, tag.value, 1, 0.0, 255, 1), 'TagAuthorise')
            self._check(self.lib.DeleteCardRead(read_id), 'DeleteCardRead')
            done.append(read_id.value)
        return done

    def lock(self, delivery):
        return self.lib.LockDelivery(delivery)

    def clear(self, delivery, delivery_type):
        return self.lib.ClearDelivery(delivery, delivery_type)

    def close(self):
        self.lib.ClientLogoff()


class PanelInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each thing made is undone by a cleanup registered at once: a set-up that fails
        # half-way leaves no server or browser behind.
        cls.folder = tempfile.TemporaryDirectory(prefix='panel-browser-')
        cls.addClassCleanup(cls.folder.cleanup)
        # The server's own state file (not :memory:), under the folder.
        cls.server = ServerProcess(SERVER, cls.folder.name, state=None)
        cls.addClassCleanup(cls.server.stop)
        cls.call_port, cls.events_port = cls.server.call_port, cls.server.events_port
        cls.address = cls.server.panel_address
        cls.base, cls.token = cls.address.split('/#token=')
        assert cls.server.token == cls.token, 'the address carries the token of the file'

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', '--no-first-run', '--window-size=1440,900',
                     '--user-data-dir=' + os.path.join(cls.folder.name, 'chromium')):
            options.add_argument(flag)
        cls.browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.addClassCleanup(cls.browser.quit)
        cls.library = LibraryClient(LIBRARY, cls.call_port, cls.events_port)
        cls.addClassCleanup(cls.library.close)
        os.makedirs(ARTIFACTS, exist_ok=True)

    # ------------------------------------------------------------ helpers

    def station(self):
        """sim.State, asked with the token as any control client would."""
        request = urllib.request.Request(self.base + '/api/call', data=b'{"method":"sim.State"}',
                                         headers={'Authorization': 'Bearer ' + self.token})
        with urllib.request.urlopen(request, timeout=DEADLINE) as reply:
            return json.load(reply)['result']

    def sim(self, method, **params):
        return self.server.sim(method, **params)

    def completed_delivery(self, pump):
        '''Runs a short delivery at a pump, authorised by the forecourt; its ID.'''
        self.sim('LiftNozzle', Pump=pump, Hose=1)
        self.sim('StartFlow', Pump=pump)
        self.sim('Advance', Milliseconds=1000)
        self.sim('Advance', Milliseconds=15000)
        self.sim('HangNozzle', Pump=pump)
        return self.station()['Pumps'][pump - 1]['Stack'][-1]

    def toast(self):
        '''The text of the message at the foot of the page while it shows, else None.'''
        toast = self.browser.find_element(By.ID, 'toast')
        return toast.get_attribute('textContent') if toast.is_displayed() else None

    def stack_item(self, pump, delivery):
        found = self.tile(pump).find_elements(By.CSS_SELECTOR, '.stack-list li[data-delivery="%d"]' % delivery)
        return found[0] if found else None

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(ARTIFACTS, name))

    def tile(self, pump):
        return self.browser.find_element(By.CSS_SELECTOR, '.tile[data-pump="%d"]' % pump)

    def card_reads_shown(self):
        """(ID, text) of each row of the card-read list, read in one go."""
        return [tuple(r) for r in self.browser.execute_script(
            "return [...document.querySelectorAll('#card-reads tbody tr')]"
            ".map((r) => [Number(r.dataset.cardRead), r.innerText]);")]

    def open_with_token(self):
        self.browser.get(self.address)
        WebDriverWait(self.browser, DEADLINE).until(lambda b: b.find_elements(By.CSS_SELECTOR, '.tile[data-pump="3"]'))

    # ------------------------------------------------------------ tests

    def test_1_the_page_keeps_the_token_for_its_session_and_out_of_the_address_bar(self):
        self.open_with_token()
        self.assertNotIn('token', self.browser.current_url)
        self.assertEqual(self.browser.execute_script("return sessionStorage.getItem('pomra-panel-token')"), self.token)
        self.assertEqual(self.tile(3).get_attribute('data-state'), '3')
        self.assertIn('em espera (desocupada).', self.tile(3).text)
        # Reloading keeps the session's token.
        self.browser.refresh()
        wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, '.tile[data-pump="3"]'), 'the tiles after a reload')

    def test_10_a_shipped_scenario_picked_by_name_runs_and_shows_its_transcript(self):
        self.open_with_token()
        picker = self.browser.find_element(By.ID, 'scenario-name')
        wait_for(lambda: 'refused-card' in picker.text, 'the shipped scenarios listed')
        Select(picker).select_by_value('refused-card')
        self.assertIn('blocked client card', self.browser.find_element(By.ID, 'scenario-description').text)
        self.browser.find_element(By.CSS_SELECTOR, '#scenario-form button[type="submit"]').click()
        wait_for(lambda: 'refused-card · ✔ passou' in self.browser.find_element(By.ID, 'scenario-state').text,
                 'the run passed')
        transcript = self.browser.find_element(By.ID, 'scenario-transcript').text
        self.assertIn('passed: 17 steps, 17 checks', transcript)
        self.assertIn('<session>', transcript)
        self.assertNotIn(self.token, transcript)
        self.shot('panel-scenario.png')

    def test_2_lifting_a_nozzle_on_pump_3_changes_its_tile_and_reaches_our_library(self):
        self.open_with_token()
        self.library.pump_events()  # what happened before
        started = time.monotonic()
        self.tile(3).find_element(By.CSS_SELECTOR, 'button[data-action="lift"]').click()
        wait_for(lambda: self.tile(3).get_attribute('data-state') == '13', "pump 3's tile in state 13")
        print('tile changed %.0f ms after the click' % ((time.monotonic() - started) * 1000))
        self.assertEqual(self.tile(3).get_attribute('data-class'), 'calling')
        self.assertIn('bico fora do guarda-bico (CALL).', self.tile(3).text)
        seen = []
        wait_for(lambda: (seen.extend(self.library.pump_events()) or (3, 13) in seen),
                 'a pump event of pump 3 in our library')
        self.assertEqual(self.station()['Pumps'][2]['State'], 13)

    def test_3_a_card_read_is_shown_stored_then_gone_after_the_card_read_button(self):
        self.open_with_token()
        tile = self.tile(3)
        Select(tile.find_element(By.CSS_SELECTOR, 'select[data-role="card"]')).select_by_visible_text('frentista')
        tile.find_element(By.CSS_SELECTOR, 'button[data-action="card"]').click()
        [(read_id, text)] = wait_for(self.card_reads_shown, 'the card read in the list')
        self.assertIn('ANA PAULA', text)
        self.assertEqual([r['ID'] for r in self.station()['CardReads']], [read_id])
        self.assertEqual(self.library.work_through_card_reads(), [read_id])
        wait_for(lambda: not self.card_reads_shown(), 'the card read gone from the list')
        # The card authorised pump 3, whose nozzle is up: it starts.
        wait_for(lambda: self.tile(3).get_attribute('data-class') == 'authorised', 'pump 3 authorised')
        urllib.request.urlopen(urllib.request.Request(
            self.base + '/api/call', data=b'{"method":"sim.Advance","params":{"Milliseconds":4000}}',
            headers={'Authorization': 'Bearer ' + self.token}), timeout=DEADLINE).read()
        wait_for(lambda: self.tile(3).get_attribute('data-class') == 'delivering', 'pump 3 delivering')
        self.browser.save_screenshot(os.path.join(ARTIFACTS, 'panel-delivering.png'))

    def test_4_a_refused_action_shows_its_error(self):
        self.open_with_token()
        self.tile(3).find_element(By.CSS_SELECTOR, 'button[data-action="lift"]').click()  # already lifted
        toast = self.browser.find_element(By.ID, 'toast')
        wait_for(lambda: 'erro 11' in toast.get_attribute('textContent') and toast.is_displayed(),
                 'the refusal on the page')
        self.assertIn('Comando inválido no estado atual da bomba', toast.get_attribute('textContent'))
        # It stays until it is dismissed.
        self.browser.find_element(By.ID, 'toast-close').click()
        wait_for(lambda: not toast.is_displayed(), 'the refusal dismissed')

    def test_5_without_the_token_the_page_says_how_to_get_it_and_changes_nothing(self):
        before = self.station()
        self.browser.get(self.base + '/')
        self.browser.execute_script("sessionStorage.clear()")
        self.browser.get(self.base + '/')
        notice = wait_for(lambda: [e for e in self.browser.find_elements(By.ID, 'need-token') if e.is_displayed()],
                          'the notice')[0]
        # The server names its token's file, and this one (named on the command line) is kept across starts.
        wait_for(lambda: self.server.token_file in notice.text, 'the token file named in the notice')
        self.assertIn('enquanto o arquivo existir', notice.text)
        self.assertNotIn('a cada início', notice.text)
        self.assertFalse(self.browser.find_element(By.ID, 'panel').is_displayed())
        status = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const body = JSON.stringify({method: 'sim.LiftNozzle', params: {Pump: 5, Hose: 1}});
            Promise.all([
              fetch('/api/call', {method: 'POST', body}),
              fetch('/api/call', {method: 'POST', body, headers: {Authorization: 'Bearer wrong'}}),
              fetch('/api/events'),
            ]).then((r) => done(r.map((x) => x.status)));""")
        self.assertEqual(status, [401, 403, 401])
        # A wrong token typed in is refused and forgotten.
        self.browser.find_element(By.ID, 'token-input').send_keys('0' * 64 + '\n')
        wait_for(lambda: 'Token de controle errado' in self.browser.find_element(By.ID, 'need-token-why').text,
                 'the refusal of a wrong token')
        self.assertIsNone(self.browser.execute_script("return sessionStorage.getItem('pomra-panel-token')"))
        after = self.station()
        self.assertEqual(after['Pumps'], before['Pumps'])
        self.assertEqual(after['CardReads'], before['CardReads'])


    def test_6_the_cashier_locks_and_pays_but_never_over_a_clients_lock(self):
        held = self.completed_delivery(6)
        free = self.completed_delivery(6)
        self.assertEqual(self.library.lock(held), 0)
        self.open_with_token()
        wait_for(lambda: self.stack_item(6, held) and self.stack_item(6, free), "both deliveries on pump 6's tile")
        wait_for(lambda: 'cliente 31' in self.stack_item(6, held).text, 'who holds the delivery')
        self.assertEqual(fresh(lambda: self.stack_item(6, held).find_elements(By.CSS_SELECTOR, 'button')), [],
                         'nothing to do over a lock')

        self.stack_item(6, free).find_element(By.CSS_SELECTOR, 'button[data-action="lock"]').click()
        wait_for(lambda: 'caixa' in self.stack_item(6, free).text, 'the cashier holding the delivery')
        self.assertIn('Abastecimento %d · travar para o caixa: feito' % free, self.toast() or '')
        row = fresh(lambda: self.browser.find_element(By.CSS_SELECTOR, '#deliveries tr[data-delivery="%d"]' % free).text)
        self.assertIn('caixa (painel)', row)
        delivery = next(d for d in self.station()['Deliveries'] if d['ID'] == free)
        self.assertEqual(delivery['LockedBy'], 0)
        # Our library's client is refused over the cashier's lock (LockedByOtherClient).
        self.assertEqual(self.library.clear(free, delivery['Type']), 12)
        self.shot('panel-lock.png')

        self.stack_item(6, free).find_element(By.CSS_SELECTOR, 'button[data-action="pay"]').click()
        wait_for(lambda: self.stack_item(6, free) is None, 'the paid delivery gone from the tile')
        wait_for(lambda: not self.browser.find_elements(By.CSS_SELECTOR, '#deliveries tr[data-delivery="%d"]' % free),
                 'the paid delivery gone from the table')
        self.assertIn('Abastecimento %d · pagar: feito' % free, self.toast() or '')
        self.shot('panel-pay.png')
        self.assertEqual(self.station()['Pumps'][5]['Stack'], [held])
        self.assertEqual(self.library.clear(held, delivery['Type']), 0)

    def test_7_a_preset_and_a_new_flow_rate(self):
        self.open_with_token()
        tile = self.tile(7)
        Select(tile.find_element(By.CSS_SELECTOR, 'select[data-role="limit"]')).select_by_visible_text('R$')
        tile.find_element(By.CSS_SELECTOR, 'input[data-role="preset"]').send_keys('20,50')
        tile.find_element(By.CSS_SELECTOR, 'button[data-action="preset"]').click()
        wait_for(lambda: 'até R$ 20,50' in self.tile(7).find_element(By.CSS_SELECTOR, '.auth').text, 'the preset shown')
        self.assertIn('Bomba 7 · pré-determinar R$ 20,50: feito', self.toast() or '')
        self.shot('panel-preset.png')
        auth = self.station()['Pumps'][6]['Authorisation']
        self.assertEqual((auth['LimitType'], auth['MoneyLimitCentavos'], auth['ByClient']), (2, 2050, -1))

        self.sim('LiftNozzle', Pump=7, Hose=1)
        self.sim('Advance', Milliseconds=1000)
        self.sim('Advance', Milliseconds=1000)
        flow = wait_for(lambda: [e for e in tile.find_elements(By.CSS_SELECTOR, 'input[data-role="flow"]')
                                 if e.is_displayed()], 'the flow field of a running delivery')[0]
        flow.send_keys('12,5')
        tile.find_element(By.CSS_SELECTOR, 'button[data-action="flow"]').click()
        wait_for(lambda: '12,5 L/min' in tile.find_element(By.CSS_SELECTOR, '.running').text, 'the new rate shown')
        self.shot('panel-flow.png')
        running = self.station()['Pumps'][6]['ActiveDelivery']
        self.assertEqual(next(d for d in self.station()['Deliveries'] if d['ID'] == running)['FlowMlPerMin'], 12500)
        # The preset still ends the delivery at its money limit, exactly.
        # An hour of the station in one call: under the sanitizers on a busy machine it takes
        # a while, so its reply is waited for longer than a plain call's.
        self.sim('Advance', Milliseconds=3600000, timeout=120)
        stack = self.station()['Pumps'][6]['Stack']
        item = wait_for(lambda: self.stack_item(7, stack[-1]) and self.stack_item(7, stack[-1]).text,
                        'the finished delivery on the tile')
        self.assertIn('R$ 20,50', item)
        self.sim('HangNozzle', Pump=7)

    def test_8_a_tanks_level_its_alarm_boxes_and_a_refusal_dismissed(self):
        self.open_with_token()
        tank = self.browser.find_element(By.CSS_SELECTOR, '.tank[data-tank="2"]')
        level = tank.find_element(By.CSS_SELECTOR, 'input[data-role="level"]')
        level.send_keys('1.200,5')
        tank.find_element(By.CSS_SELECTOR, 'button[data-action="level"]').click()
        wait_for(lambda: '1.201 / 15.000 L' in tank.find_element(By.CSS_SELECTOR, '.volume').text, 'the new level')
        self.assertEqual(self.station()['Tanks'][1]['VolumeMl'], 1200500)
        # Below a tenth the low-product alarm goes on, and the alarm boxes show the server's mask.
        wait_for(lambda: 'produto baixo' in tank.find_element(By.CSS_SELECTOR, '.alarms').text, 'the low-product alarm')
        tank.find_element(By.CSS_SELECTOR, 'summary').click()
        boxes = tank.find_elements(By.CSS_SELECTOR, 'details input[type="checkbox"]')
        self.assertEqual([b.is_selected() for b in boxes], [True, False, False, False])
        self.sim('RaiseTankAlarm', Tank=2, Mask=1 | 8)
        wait_for(lambda: [b.is_selected() for b in boxes] == [True, False, False, True], 'a mask set elsewhere')
        self.shot('panel-tank-level.png')

        level.clear()
        level.send_keys('99999')
        tank.find_element(By.CSS_SELECTOR, 'button[data-action="level"]').click()
        wait_for(lambda: 'Parâmetro inválido (erro 9)' in (self.toast() or ''), 'the refusal in Portuguese')
        self.shot('panel-error.png')
        self.browser.find_element(By.ID, 'toast-close').click()
        wait_for(lambda: self.toast() is None, 'the refusal dismissed')
        self.assertEqual(self.station()['Tanks'][1]['VolumeMl'], 1200500)
        self.sim('RaiseTankAlarm', Tank=2, Mask=0)

    def test_9_the_station_named_on_a_laptop_and_big_targets_on_a_phone(self):
        self.completed_delivery(8)
        self.browser.set_window_size(1366, 768)
        try:
            self.open_with_token()
            wait_for(lambda: 'Auto Posto Pomra' in self.browser.find_element(By.ID, 'station-name').text, 'the name')
            wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#deliveries tbody tr'), 'the deliveries')
            overflow = self.browser.execute_script(
                "const box = document.querySelector('#deliveries').parentElement;"
                "const tag = document.querySelector('.tile input[data-role=\"tag\"]');"
                "return [box.scrollWidth - box.clientWidth, tag.scrollWidth - tag.clientWidth, window.innerWidth];")
            self.assertEqual(overflow[:2], [0, 0], 'neither the deliveries nor the tag are cut at %d px' % overflow[2])
            self.shot('panel-1366.png')

            self.browser.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                         {'width': 390, 'height': 844, 'deviceScaleFactor': 1, 'mobile': True})
            self.open_with_token()
            small = self.browser.execute_script(
                "return Array.from(document.querySelectorAll('.tile[data-pump=\"8\"] button, "
                ".tile[data-pump=\"8\"] input, .tile[data-pump=\"8\"] select, .tank button'))"
                ".filter((e) => e.offsetParent !== null)"
                ".map((e) => [e.textContent || e.dataset.role, e.getBoundingClientRect()])"
                ".filter(([, r]) => r.height < 44 || r.width < 44)"
                ".map(([what, r]) => what + ' ' + Math.round(r.width) + 'x' + Math.round(r.height));")
            self.assertEqual(small, [], 'targets smaller than a finger')
            self.browser.execute_script("document.querySelector('.tile[data-pump=\"8\"]').scrollIntoView()")
            self.shot('panel-narrow.png')
        finally:
            self.browser.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
            self.browser.set_window_size(1440, 900)

    def test_10_a_recording_starts_only_at_rest_and_says_why_not(self):
        # Our library's event client is logged on the whole time: the station is not at rest.
        self.open_with_token()
        self.browser.find_element(By.ID, 'record-start').click()
        status = self.browser.find_element(By.ID, 'record-status')
        wait_for(lambda: status.text.startswith('não gravando: ') and 'the station is not at rest: client' in status.text,
                 'the reason on the page')
        self.assertIn('Gravar sessão: O servidor recusou a chamada (erro 18)', self.toast() or '')
        self.browser.find_element(By.ID, 'toast-close').click()
        self.browser.find_element(By.ID, 'record-stop').click()  # nothing records: stopping changes nothing
        wait_for(lambda: status.text == 'nenhuma gravação em curso', 'the stop answered')

    def test_11_a_device_fault_picked_on_pump_4_shows_its_state_until_it_is_cleared(self):
        self.open_with_token()
        tile = self.tile(4)
        faults = Select(tile.find_element(By.CSS_SELECTOR, 'select[data-role="fault"]'))
        faults.select_by_visible_text('mangueira rompida')
        tile.find_element(By.CSS_SELECTOR, 'button[data-action="fault"]').click()
        wait_for(lambda: self.tile(4).get_attribute('data-state') == '16', "pump 4's tile in state 16")
        self.assertEqual(self.tile(4).get_attribute('data-class'), 'error')
        self.assertIn('falha: mangueira rompida', self.tile(4).find_element(By.CSS_SELECTOR, '.auth').text)
        self.assertEqual(self.station()['Pumps'][3]['DeviceFaults'], ['Breakaway'])
        self.shot('panel-fault.png')
        wait_for(lambda: self.toast() is None, 'the notice of the action gone from over the tiles')
        faults.select_by_visible_text('limpar as falhas')
        tile.find_element(By.CSS_SELECTOR, 'button[data-action="fault"]').click()
        wait_for(lambda: self.tile(4).get_attribute('data-state') == '3', "pump 4's tile idle again")
        self.assertEqual(self.tile(4).find_element(By.CSS_SELECTOR, '.auth').text, '')

if __name__ == '__main__':
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        print('chromium and chromium-driver are not installed: skipped')
        sys.exit(SKIP)
    result = unittest.main(argv=[sys.argv[0], '-v'], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
