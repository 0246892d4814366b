// The forecourt panel: shows the station as the server pushes it (sim.State at
// first, then what each change touched) and sends
// control methods (sim.*) through /api/call. It holds no power of its own: the
// server checks every request against the control token.
'use strict';

const TOKEN_KEY = 'pomra-panel-token';

// STATE_WORDS (the demo's words for each pump state), RESULT_TEXT (the result
// codes' texts) and the codes in capitals (PUMP_STATE, DELIVERY_STATE,
// DELIVERY_TYPE, LIMIT_TYPE, CARD_TYPE, TANK_ALARM, LOCK_HOLDER, JSON_RPC) come
// from codes.js, printed from the C++ interface at build time.

// Each pump state falls in one class, which gives the tile its colour and its mark.
const CLASSES = [
  { name: 'idle', mark: '○', words: 'livre', states: [PUMP_STATE.Idle, PUMP_STATE.PriceChange] },
  { name: 'calling', mark: '▲', words: 'chamando', states: [PUMP_STATE.WaitingAuthorisation, PUMP_STATE.Call] },
  { name: 'authorised', mark: '■', words: 'autorizada', states: [PUMP_STATE.Authorised, PUMP_STATE.Starting] },
  { name: 'delivering', mark: '▶', words: 'abastecendo',
    states: [PUMP_STATE.Delivering, PUMP_STATE.Stopped, PUMP_STATE.Finishing] },
  { name: 'finished', mark: '✔', words: 'terminado',
    states: [PUMP_STATE.Finished, PUMP_STATE.TimeLimitExceeded, PUMP_STATE.PresetExpired, PUMP_STATE.EndOfTransaction] },
  { name: 'offline', mark: '✕', words: 'sem resposta', states: [PUMP_STATE.NotResponding, PUMP_STATE.PomraIdNotResponding] },
  { name: 'error', mark: '!', words: 'erro',
    states: [PUMP_STATE.Invalid, PUMP_STATE.NotInstalled, PUMP_STATE.Error, PUMP_STATE.LastState] },
];

function classOf(state, online) {
  if (!online) return CLASSES[5];
  return CLASSES.find((c) => c.states.includes(state)) || CLASSES[6];
}

const CARD_TYPES = [
  { type: CARD_TYPE.Attendant, words: 'frentista', tag: '0x00A1B2C3D401', name: 'ANA PAULA' },
  { type: CARD_TYPE.BlockedAttendant, words: 'frentista bloqueado', tag: '0x00A1B2C3D403', name: 'PEDRO LIMA' },
  { type: CARD_TYPE.WrongShiftAttendant, words: 'frentista fora do turno', tag: '0x00A1B2C3D404', name: 'LUCIA MENDES' },
  { type: CARD_TYPE.Client, words: 'cliente', tag: '0x00C0FFEE0012', name: 'JOAO PEREIRA' },
  { type: CARD_TYPE.BlockedClient, words: 'cliente bloqueado', tag: '0x00C0FFEE0014', name: 'FROTA EXPRESSA' },
  { type: CARD_TYPE.UnknownTag, words: 'tag desconhecida', tag: '0x00DEADBEEF99', name: '' },
];
// The device faults of sim.PumpFault: the selector's words, the time a kind needs, and what a
// tile shows while one is pending (an authorisation's time as the server has it).
const PUMP_FAULTS = [
  { kind: 'Stop', words: 'STOP de emergência', shown: () => 'STOP' },
  { kind: 'DeadPulser', words: 'pulsador sem pulsos', shown: () => 'pulsador sem pulsos' },
  { kind: 'AuthorisationTimeout', words: 'autorização expira em 30 s', ms: 30000,
    shown: (p) => 'autorização expira em ' + perMinute.format(p.AuthorisationTimeoutMs / 1000) + ' s' },
  { kind: 'Breakaway', words: 'mangueira rompida', shown: () => 'mangueira rompida' },
  { kind: 'ModuleDown', words: 'PomraID sem resposta', shown: () => 'módulo PomraID sem resposta' },
  { kind: 'PriceChange', words: 'carga de preços (5 s)', shown: () => 'carregando preços' },
  { kind: 'Clear', words: 'limpar as falhas' },
];
const DELIVERY_STATES = { [DELIVERY_STATE.InProgress]: 'em curso', [DELIVERY_STATE.Completed]: 'concluído' };
const DELIVERY_TYPES = {
  [DELIVERY_TYPE.Normal]: 'normal', [DELIVERY_TYPE.Preset]: 'pré-determinado', [DELIVERY_TYPE.Tag]: 'tag',
};
const TANK_ALARMS = [
  { bit: TANK_ALARM.LowProduct, words: 'produto baixo' }, { bit: TANK_ALARM.HighProduct, words: 'produto alto' },
  { bit: TANK_ALARM.HighWater, words: 'água alta' }, { bit: TANK_ALARM.Leak, words: 'vazamento' },
];

// The refusals that are not result codes: JSON-RPC's own, and the panel's HTTP answers.
const JSON_RPC_WORDS = {
  [JSON_RPC.ParseError]: 'pedido ilegível', [JSON_RPC.InvalidRequest]: 'pedido inválido',
  [JSON_RPC.MethodNotFound]: 'o servidor não conhece esta ação', [JSON_RPC.InvalidParams]: 'parâmetros inválidos',
  [JSON_RPC.InternalError]: 'erro interno do servidor', [JSON_RPC.Unauthorised]: 'o token de controle foi recusado',
};
const HTTP_WORDS = {
  400: 'pedido recusado pelo painel', 413: 'pedido grande demais', 502: 'o servidor não deu resposta',
  503: 'o servidor não respondeu a tempo',
};

// A refusal in the page's words; the server's own message goes in the tooltip.
function refusalWords(error) {
  const words = RESULT_TEXT[error.code] || JSON_RPC_WORDS[error.code] || HTTP_WORDS[error.code] || 'recusado';
  return words + ' (erro ' + error.code + ')';
}

const money = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const litres = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 3, maximumFractionDigits: 3 });
const whole = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 0 });
const price = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 3, maximumFractionDigits: 3 });
const perMinute = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 1 });

const $ = (id) => document.getElementById(id);

// Creates an element with attributes and children; text is always text, never markup.
function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

// ------------------------------------------------------------------ the token

let token = null;

function takeToken() {
  const match = location.hash.match(/(?:^#|&)token=([^&]*)/);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(match[1]));
    // The token leaves the address bar (and the history) at once.
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

function needToken(why) {
  token = null;
  sessionStorage.removeItem(TOKEN_KEY);
  $('panel').hidden = true;
  $('need-token').hidden = false;
  $('need-token-why').textContent = why || 'Sem ele, o painel não mostra nem muda nada.';
  setConnection('sem token', 'bad');
  if (!why) explainToken();
}

// The server knows where its token is kept and who may read it: a request without
// the token is answered with just that.
async function explainToken() {
  try {
    const reply = await (await fetch('/api/events', { cache: 'no-store' })).json();
    if (reply.error && !token) $('need-token-why').textContent = reply.error.message;
  } catch (e) {
    // The general words stay.
  }
}

function setConnection(text, kind) {
  const c = $('connection');
  c.textContent = text;
  c.dataset.kind = kind;
}

// ------------------------------------------------------------------ calls

let toastTimer = null;
// One message at the foot of the page: an acknowledgement goes by itself, an error
// stays until the operator closes it (✕ or Esc).
function toast(text, kind = 'error', detail = '') {
  const t = $('toast');
  $('toast-text').textContent = text;
  t.title = detail;
  t.dataset.kind = kind;
  t.hidden = false;
  clearTimeout(toastTimer);
  if (kind !== 'error') toastTimer = setTimeout(() => { t.hidden = true; }, 2500);
}

function closeToast() {
  clearTimeout(toastTimer);
  $('toast').hidden = true;
}

// The server's words for the last refusal, for an action that shows why it could not start.
let lastRefusal = '';

// Calls a control method on behalf of an action that `what` names; a success is
// acknowledged, a refusal shows its error, and both resolve (the refusal to null).
async function call(method, params = {}, what = null) {
  if (!token) return null;
  const label = what || method;
  let reply;
  try {
    const response = await fetch('/api/call', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, params }),
      cache: 'no-store',
    });
    reply = await response.json().catch(() => ({ error: { code: response.status, message: response.statusText } }));
    if (response.status === 401 || response.status === 403) {
      needToken(reply.error ? reply.error.message : 'O token foi recusado.');
      return null;
    }
  } catch (e) {
    toast(label + ': sem resposta do painel', 'error', e.message);
    return null;
  }
  if (reply.error) {
    lastRefusal = reply.error.message;
    toast(label + ': ' + refusalWords(reply.error), 'error', reply.error.message);
    document.body.dataset.lastError = reply.error.code;
    return null;
  }
  if (what) toast('✔ ' + what + ': feito', 'info');
  return reply.result;
}

// ------------------------------------------------------------------ the live state

let state = null;
let keys = {};  // the member that keys the records of each list of the state
let selectedPump = null;
const rate = { events: null, at: 0, perSecond: 0 };

async function follow() {
  for (;;) {
    if (!token) return;
    try {
      const response = await fetch('/api/events', { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' });
      if (response.status === 401 || response.status === 403) {
        const reply = await response.json().catch(() => ({}));
        needToken(reply.error ? reply.error.message : 'O token foi recusado.');
        return;
      }
      if (!response.ok) {
        throw new Error(response.status === 503 ? 'painéis ao vivo demais abertos; feche um' : 'erro ' + response.status);
      }
      setConnection('ao vivo', 'good');
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          onServerEvent(block);
        }
      }
      setConnection('reconectando…', 'warn');
    } catch (e) {
      setConnection('desconectado' + (e instanceof TypeError ? '' : ': ' + e.message), 'bad');
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

// One Server-Sent Event: "event:" and "data:" lines; comments keep the stream alive.
function onServerEvent(block) {
  let name = 'message';
  const data = [];
  for (const line of block.split('\n')) {
    if (line.startsWith(':')) continue;
    if (line.startsWith('event:')) name = line.slice(6).trim();
    else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
  }
  if (data.length === 0) return;
  if (name === 'state') {
    const first = JSON.parse(data.join('\n'));
    state = first.Station;
    keys = first.Keys;
  } else if (name === 'change' && state) {
    applyChange(JSON.parse(data.join('\n')));
  } else {
    return;
  }
  const now = performance.now();
  if (rate.events !== null && now - rate.at >= 900) {
    rate.perSecond = ((state.EventsSent - rate.events) * 1000) / (now - rate.at);
    rate.events = state.EventsSent;
    rate.at = now;
  } else if (rate.events === null) {
    rate.events = state.EventsSent;
    rate.at = now;
  }
  render();
}

// What changed since the last push: members set anew, records of the lists put
// (replaced where their key is known, else added in the order of their keys) or dropped.
function applyChange(change) {
  Object.assign(state, change.Set || {});
  for (const [list, dropped] of Object.entries(change.Drop || {})) {
    const gone = new Set(dropped);
    state[list] = state[list].filter((r) => !gone.has(r[keys[list]]));
  }
  for (const [list, records] of Object.entries(change.Put || {})) {
    const key = keys[list];
    const rows = state[list];
    for (const record of records) {
      const at = rows.findIndex((r) => r[key] === record[key]);
      if (at >= 0) {
        rows[at] = record;
      } else {
        const after = rows.findIndex((r) => r[key] > record[key]);
        rows.splice(after < 0 ? rows.length : after, 0, record);
      }
    }
  }
}

// ------------------------------------------------------------------ drawing

function oleToText(ole) {
  const ms = Math.round((ole - 25569) * 86400000);
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getUTCDate()) + '/' + two(d.getUTCMonth() + 1) + '/' + d.getUTCFullYear() + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
}

function byWhom(client) {
  return client === -1 ? 'pelo posto' : 'pelo cliente ' + client;
}

// Who holds a delivery locked, as the page names it.
function holderWords(lockedBy) {
  if (lockedBy === LOCK_HOLDER.Nobody) return '—';
  if (lockedBy === LOCK_HOLDER.StationCashier) return 'caixa (painel)';
  return 'cliente ' + lockedBy;
}

// A figure typed the Brazilian way (50,5 or 1.234,56), or with a decimal point; null when it is none.
function parseDecimal(text) {
  let t = text.trim().replace(/\s/g, '');
  if (t.includes(',')) t = t.replace(/\./g, '').replace(',', '.');
  return /^\d+(\.\d+)?$/.test(t) ? Number(t) : null;
}

const tiles = new Map();

function buildTile(pump, hoses) {
  const hoseSelect = el('select', { 'aria-label': 'Bico da bomba ' + pump.Number, 'data-role': 'hose' },
    ...hoses.map((h) => el('option', { value: h.Number, text: h.Number + ' · ' + h.Grade })));
  const cardSelect = el('select', { 'aria-label': 'Cartão na bomba ' + pump.Number, 'data-role': 'card' },
    ...CARD_TYPES.map((c) => el('option', { value: c.type, text: c.words })));
  const tagInput = el('input', { type: 'text', value: CARD_TYPES[0].tag, spellcheck: 'false',
    'aria-label': 'Tag do cartão na bomba ' + pump.Number, 'data-role': 'tag' });
  cardSelect.addEventListener('change', () => { tagInput.value = CARD_TYPES[cardSelect.selectedIndex].tag; });
  const limitSelect = el('select', { 'aria-label': 'Limite da bomba ' + pump.Number, 'data-role': 'limit' },
    el('option', { value: LIMIT_TYPE.Money, text: 'R$' }), el('option', { value: LIMIT_TYPE.Volume, text: 'litros' }));
  const presetInput = el('input', { type: 'text', inputmode: 'decimal', placeholder: '50,00', spellcheck: 'false',
    'aria-label': 'Valor do pré-determinado na bomba ' + pump.Number, 'data-role': 'preset' });
  const flowInput = el('input', { type: 'text', inputmode: 'decimal', placeholder: 'L/min', spellcheck: 'false',
    'aria-label': 'Vazão em litros por minuto na bomba ' + pump.Number, 'data-role': 'flow' });
  const faultSelect = el('select', { 'aria-label': 'Falha na bomba ' + pump.Number, 'data-role': 'fault' },
    ...PUMP_FAULTS.map((f) => el('option', { value: f.kind, text: f.words })));
  const button = (action, text, title) => el('button', { type: 'button', 'data-action': action, title, text });
  const flowRow = el('div', { class: 'actions flow' },
    el('label', { class: 'inline' }, 'Vazão ', flowInput, ' L/min'),
    button('flow', 'Mudar vazão', 'A vazão do abastecimento em curso, daqui em diante'));
  const tile = el('article', { class: 'tile', tabindex: 0, 'data-pump': pump.Number, 'aria-label': 'Bomba ' + pump.Number },
    el('header', {},
      el('span', { class: 'mark', 'aria-hidden': 'true' }),
      el('h3', { text: 'Bomba ' + pump.Number }),
      el('span', { class: 'stack', title: 'Abastecimentos na pilha' })),
    el('p', { class: 'state' }),
    el('ul', { class: 'hoses' }, ...hoses.map((h) => el('li', { 'data-hose': h.Number }))),
    el('p', { class: 'running' }),
    el('p', { class: 'auth' }),
    flowRow,
    el('ol', { class: 'stack-list', 'aria-label': 'Abastecimentos na pilha da bomba ' + pump.Number }),
    el('div', { class: 'actions' },
      el('label', { class: 'inline' }, 'Bico ', hoseSelect),
      button('lift', 'Levantar', 'Levantar o bico escolhido (L)'),
      button('hang', 'Pendurar', 'Pendurar o bico (P)'),
      button('start', 'Liberar', 'O posto autoriza a bomba; o combustível sai com o bico levantado (F)'),
      button('stop', 'Parar', 'Parar o fluxo ou cancelar a autorização (S)'),
      button('online', 'Desligar', 'Tirar a bomba de linha ou pô-la de volta')),
    el('div', { class: 'actions fault' },
      el('label', { class: 'inline' }, 'Falha ', faultSelect),
      button('fault', 'Provocar', 'Provocar na bomba a falha escolhida, ou limpar as que houver')),
    el('div', { class: 'actions preset' },
      limitSelect, presetInput,
      button('preset', 'Pré-determinar', 'O posto autoriza a bomba até um valor em reais ou um volume em litros')),
    el('div', { class: 'actions card' },
      cardSelect, tagInput, button('card', 'Cartão', 'Apresentar o cartão ou tag na bomba (C)')));
  tile.addEventListener('click', (e) => {
    selectPump(pump.Number);
    const action = e.target.closest('button[data-action]');
    if (action) act(pump.Number, action.dataset.action, Number(action.dataset.delivery));
  });
  tile.addEventListener('focusin', () => selectPump(pump.Number));
  return { tile, hoseSelect, cardSelect, tagInput, limitSelect, presetInput, flowInput, flowRow, faultSelect };
}

// The completed deliveries on a pump's stack, oldest first, each with the cashier's actions;
// one that a client holds names the client and offers nothing.
function stackItems(pump, deliveries) {
  return pump.Stack.map((id) => deliveries.get(id)).filter((d) => d).map((d) => {
    const mine = d.LockedBy === LOCK_HOLDER.StationCashier;
    const free = d.LockedBy === LOCK_HOLDER.Nobody;
    const held = free ? '' : 'travado: ' + holderWords(d.LockedBy);
    return el('li', { 'data-delivery': d.ID, 'data-locked-by': d.LockedBy },
      el('span', { class: 'what', text: '#' + d.ID + ' · ' + litres.format(d.VolumeMl / 1000) + ' L · R$ ' +
        money.format(d.ValueCentavos / 100) }),
      held ? el('span', { class: 'held', text: held }) : null,
      free || mine ? el('button', { type: 'button', 'data-action': 'pay', 'data-delivery': d.ID, text: 'Pagar',
        title: 'O caixa recebe o pagamento e limpa o abastecimento ' + d.ID }) : null,
      free ? el('button', { type: 'button', 'data-action': 'lock', 'data-delivery': d.ID, text: 'Travar',
        title: 'O caixa trava o abastecimento ' + d.ID + ' para nenhum cliente o limpar' }) : null);
  });
}

function selectPump(number) {
  selectedPump = number;
  for (const [n, t] of tiles) t.tile.classList.toggle('selected', n === number);
}

function parseTag(text) {
  const t = text.trim();
  const value = /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : /^\d+$/.test(t) ? parseInt(t, 10) : NaN;
  return Number.isSafeInteger(value) ? value : null;
}

async function act(number, action, deliveryId) {
  const t = tiles.get(number);
  const pump = state && state.Pumps.find((p) => p.Number === number);
  const on = 'Bomba ' + number + ' · ';
  switch (action) {
    case 'lift': return call('sim.LiftNozzle', { Pump: number, Hose: Number(t.hoseSelect.value) }, on + 'levantar o bico');
    case 'hang': return call('sim.HangNozzle', { Pump: number }, on + 'pendurar o bico');
    case 'start': return call('sim.StartFlow', { Pump: number }, on + 'liberar');
    case 'stop': return call('sim.StopFlow', { Pump: number }, on + 'parar');
    case 'online': {
      const online = pump ? !pump.Online : true;
      return call('sim.SetPumpOnline', { Pump: number, Online: online }, on + (online ? 'ligar' : 'desligar'));
    }
    case 'fault': {
      const fault = PUMP_FAULTS[t.faultSelect.selectedIndex];
      const params = { Pump: number, Kind: fault.kind };
      if (fault.ms) params.Milliseconds = fault.ms;
      return call('sim.PumpFault', params, on + fault.words);
    }
    case 'card': {
      const tag = parseTag(t.tagInput.value);
      if (tag === null) return toast(on + 'tag: um número inteiro (decimal ou 0x…), até 2^53');
      const card = CARD_TYPES[t.cardSelect.selectedIndex];
      const params = { Pump: number, CardType: card.type, Tag: tag };
      if (card.name) params.Name = card.name;
      return call('sim.ReadCard', params, on + 'cartão de ' + card.words);
    }
    case 'preset': {
      const value = parseDecimal(t.presetInput.value);
      if (value === null || value <= 0) return toast(on + 'pré-determinado: um valor maior que zero, como 50,00');
      const inMoney = Number(t.limitSelect.value) === LIMIT_TYPE.Money;
      return call('sim.LoadPreset', { Pump: number, LimitType: Number(t.limitSelect.value), Value: value },
        on + 'pré-determinar ' + (inMoney ? 'R$ ' + money.format(value) : litres.format(value) + ' L'));
    }
    case 'flow': {
      const value = parseDecimal(t.flowInput.value);
      if (value === null || value <= 0) return toast(on + 'vazão: litros por minuto, como 25,5');
      return call('sim.SetFlowRate', { Pump: number, FlowMlPerMin: Math.round(value * 1000) },
        on + 'vazão de ' + perMinute.format(value) + ' L/min');
    }
    case 'pay': return call('sim.PayDelivery', { ID: deliveryId }, 'Abastecimento ' + deliveryId + ' · pagar');
    case 'lock': return call('sim.LockDelivery', { ID: deliveryId }, 'Abastecimento ' + deliveryId + ' · travar para o caixa');
    case 'pay-oldest': {
      const oldest = pump && pump.Stack.length ? pump.Stack[0] : null;
      if (oldest === null) return toast(on + 'nada a pagar', 'info');
      return act(number, 'pay', oldest);
    }
  }
  return null;
}

function renderPumps() {
  const grid = $('pumps');
  const hosesOf = (n) => state.Hoses.filter((h) => h.Pump === n);
  const numbers = state.Pumps.map((p) => p.Number).join(',');
  if (grid.dataset.pumps !== numbers) {
    grid.replaceChildren();
    tiles.clear();
    for (const p of state.Pumps) {
      const t = buildTile(p, hosesOf(p.Number));
      tiles.set(p.Number, t);
      grid.append(t.tile);
    }
    grid.dataset.pumps = numbers;
  }
  const deliveries = new Map(state.Deliveries.map((d) => [d.ID, d]));
  for (const p of state.Pumps) {
    const t = tiles.get(p.Number);
    const cls = classOf(p.State, p.Online);
    t.tile.dataset.state = p.State;
    t.tile.dataset.class = cls.name;
    t.tile.querySelector('.mark').textContent = cls.mark;
    t.tile.querySelector('.state').textContent = STATE_WORDS[p.State] || 'estado desconhecido = ' + p.State;
    t.tile.querySelector('.stack').textContent = p.Stack.length ? 'pilha ' + p.Stack.length : '';
    for (const h of hosesOf(p.Number)) {
      const li = t.tile.querySelector('li[data-hose="' + h.Number + '"]');
      li.textContent = h.Number + ' · ' + h.Grade + ' · R$ ' + price.format(h.Price1Milli / 1000) + '/L';
      li.classList.toggle('current', p.CurrentHose === h.Number);
      li.classList.toggle('lifted', p.LiftedHose === h.Number);
    }
    const running = p.ActiveDelivery ? deliveries.get(p.ActiveDelivery) : null;
    t.tile.querySelector('.running').textContent = running
      ? litres.format(running.VolumeMl / 1000) + ' L · R$ ' + money.format(running.ValueCentavos / 100) + ' · ' +
        perMinute.format(running.FlowMlPerMin / 1000) + ' L/min'
      : '';
    t.flowRow.hidden = !running;
    // Rebuilt only when it changes, so that a button is never swapped under the pointer.
    const stackKey = JSON.stringify(p.Stack.map((id) => {
      const d = deliveries.get(id);
      return d ? [id, d.LockedBy, d.VolumeMl, d.ValueCentavos] : [id];
    }));
    const list = t.tile.querySelector('.stack-list');
    if (list.dataset.key !== stackKey) {
      list.replaceChildren(...stackItems(p, deliveries));
      list.dataset.key = stackKey;
    }
    const a = p.Authorisation;
    let auth = '';
    if (a) {
      auth = 'autorizada ' + byWhom(a.ByClient);
      if (a.LimitType === 2) auth += ' · até R$ ' + money.format(a.MoneyLimitCentavos / 100);
      if (a.LimitType === 3) auth += ' · até ' + litres.format(a.VolumeLimitMl / 1000) + ' L';
      if (a.DeliveryType === 3) auth += ' · tag';
    }
    const faults = p.DeviceFaults.map((kind) => PUMP_FAULTS.find((f) => f.kind === kind).shown(p));
    if (faults.length) auth += (auth ? ' · ' : '') + 'falha: ' + faults.join(', ');
    t.tile.querySelector('.auth').textContent = auth;
    t.tile.querySelector('button[data-action="online"]').textContent = p.Online ? 'Desligar' : 'Ligar';
  }
}

function buildTank(t) {
  const alarmBoxes = TANK_ALARMS.map((a) =>
    el('label', { class: 'inline' }, el('input', { type: 'checkbox', value: a.bit }), ' ' + a.words));
  const alarms = el('details', {}, el('summary', { text: 'Alarme' }), ...alarmBoxes,
    el('button', { type: 'button', 'data-action': 'alarm', text: 'Aplicar', onclick: async () => {
      const mask = alarmBoxes.reduce((m, l) => m | (l.firstChild.checked ? Number(l.firstChild.value) : 0), 0);
      // Once applied, the boxes follow the server again; a refused mask stays ticked as typed.
      if (await call('sim.RaiseTankAlarm', { Tank: t.Number, Mask: mask }, 'Tanque ' + t.Number + ' · aplicar os alarmes'))
        delete alarms.dataset.dirty;
    } }));
  // Ticked boxes show the server's mask, unless the operator is changing them.
  alarms.addEventListener('input', () => { alarms.dataset.dirty = '1'; });
  alarms.addEventListener('toggle', () => { if (!alarms.open) delete alarms.dataset.dirty; });
  const levelInput = el('input', { type: 'text', inputmode: 'decimal', placeholder: 'litros', spellcheck: 'false',
    'aria-label': 'Novo nível do tanque ' + t.Number + ' em litros', 'data-role': 'level' });
  return el('figure', { class: 'tank', 'data-tank': t.Number },
    el('div', { class: 'gauge', role: 'meter', 'aria-valuemin': 0, 'aria-valuemax': 100,
      'aria-label': 'Nível do tanque ' + t.Number },
      el('div', { class: 'product' }), el('div', { class: 'water' })),
    el('figcaption', {},
      el('strong', { text: t.Name + ' · ' + t.Grade }), el('span', { class: 'volume' }),
      el('span', { class: 'water-text' }), el('span', { class: 'alarms' })),
    el('div', { class: 'actions' },
      el('button', { type: 'button', 'data-action': 'refill', text: 'Reabastecer',
        onclick: () => call('sim.RefillTank', { Tank: t.Number }, 'Tanque ' + t.Number + ' · reabastecer') }),
      el('span', { class: 'level' }, levelInput,
        el('button', { type: 'button', 'data-action': 'level', text: 'Definir nível', onclick: () => {
          const value = parseDecimal(levelInput.value);
          if (value === null) return toast('Tanque ' + t.Number + ' · nível: litros de produto, como 8.000 ou 7500,5');
          return call('sim.SetTankLevel', { Tank: t.Number, VolumeMl: Math.round(value * 1000) },
            'Tanque ' + t.Number + ' · nível de ' + litres.format(value) + ' L');
        } })),
      alarms));
}

function renderTanks() {
  const box = $('tanks');
  const numbers = state.Tanks.map((t) => t.Number).join(',');
  if (box.dataset.tanks !== numbers) {
    box.replaceChildren(...state.Tanks.map(buildTank));
    box.dataset.tanks = numbers;
  }
  for (const t of state.Tanks) {
    const fig = box.querySelector('[data-tank="' + t.Number + '"]');
    const productShare = (100 * (t.VolumeMl + t.WaterMl)) / t.CapacityMl;
    const waterShare = (100 * t.WaterMl) / t.CapacityMl;
    fig.querySelector('.product').style.height = productShare.toFixed(1) + '%';
    fig.querySelector('.water').style.height = waterShare.toFixed(1) + '%';
    fig.querySelector('.gauge').setAttribute('aria-valuenow', productShare.toFixed(0));
    fig.querySelector('.volume').textContent =
      whole.format(t.VolumeMl / 1000) + ' / ' + whole.format(t.CapacityMl / 1000) + ' L (' + productShare.toFixed(0) + '%)';
    fig.querySelector('.water-text').textContent = 'água ' + whole.format(t.WaterMl / 1000) + ' L';
    const alarms = TANK_ALARMS.filter((a) => t.AlarmsMask & a.bit).map((a) => a.words);
    fig.querySelector('.alarms').textContent = alarms.length ? '⚠ ' + alarms.join(', ') : '';
    fig.classList.toggle('alarm', alarms.length > 0);
    const details = fig.querySelector('details');
    if (!details.dataset.dirty)
      for (const box of details.querySelectorAll('input[type=checkbox]')) box.checked = (t.AlarmsMask & Number(box.value)) !== 0;
  }
}

function fillTable(id, rows) {
  $(id).tBodies[0].replaceChildren(...rows);
}

function renderLists() {
  fillTable('deliveries', state.Deliveries.map((d) => el('tr', { 'data-delivery': d.ID, 'data-state': d.State },
    el('td', { text: d.ID }), el('td', { text: d.Pump + '·' + d.Hose }),
    el('td', { text: DELIVERY_STATES[d.State] || d.State }), el('td', { text: DELIVERY_TYPES[d.Type] || d.Type }),
    el('td', { class: 'num', text: litres.format(d.VolumeMl / 1000) }),
    el('td', { class: 'num', text: money.format(d.ValueCentavos / 100) }),
    el('td', { class: 'holder', text: holderWords(d.LockedBy) }))));
  $('delivery-count').textContent = state.Deliveries.length ? '(' + state.Deliveries.length + ')' : '';
  const cardWords = (type) => (CARD_TYPES.find((c) => c.type === type) || { words: 'tipo ' + type }).words;
  fillTable('card-reads', state.CardReads.map((r) => el('tr', { 'data-card-read': r.ID },
    el('td', { text: r.ID }), el('td', { text: r.Pump }), el('td', { text: cardWords(r.CardType) }),
    el('td', { text: '0x' + r.Tag.toString(16).toUpperCase().padStart(12, '0') }), el('td', { text: r.Name }))));
  fillTable('clients', state.Clients.map((c) => el('tr', { 'data-client': c.ClientID },
    el('td', { text: c.ClientID }), el('td', { text: c.ClientType }),
    el('td', { text: c.Subscribed ? 'chamadas e eventos' : 'chamadas' }))));
  $('events-rate').textContent = '· ' + rate.perSecond.toFixed(1).replace('.', ',') + ' eventos/s';

  const select = $('fault-client');
  const ids = state.Clients.map((c) => String(c.ClientID));
  if (select.dataset.clients !== ids.join(',')) {
    const chosen = select.value;
    select.replaceChildren(el('option', { value: '', text: 'todos' }),
      ...ids.map((id) => el('option', { value: id, text: 'cliente ' + id })));
    select.value = ids.includes(chosen) ? chosen : '';
    select.dataset.clients = ids.join(',');
  }
  $('faults').replaceChildren(...state.Faults.map((f) => el('li', {
    text: faultWords(f.Kind) + ' · ' + (f.Client === null ? 'todos' : 'cliente ' + f.Client) + ' · ' +
      (f.Remaining === 0 ? 'até limpar' : f.Remaining + ' vez(es)') + (f.Kind === 'DelayReplies' ? ' · ' + f.Milliseconds + ' ms' : ''),
  })));
}

// A fault kind in the words of the form's own list.
function faultWords(kind) {
  const option = Array.from($('fault-kind').options).find((o) => o.value === kind);
  return option ? option.textContent : kind;
}

function renderHeader() {
  $('station-name').textContent = state.StationName ? '· ' + state.StationName : '';
  document.title = 'Pomra · pátio' + (state.StationName ? ' · ' + state.StationName : '');
  $('clock').textContent = oleToText(state.DateTime);
  $('clock').dateTime = new Date(Math.round((state.DateTime - 25569) * 86400000)).toISOString().slice(0, 19);
  $('clock-mode').textContent = state.ManualClock ? 'manual · ' + (state.ClockMs / 1000).toFixed(1) + ' s' : '';
  $('advance').hidden = !state.ManualClock;
  const on = $('traffic-on');
  const rateInput = $('traffic-rate');
  if (document.activeElement !== on && document.activeElement !== rateInput && !$('traffic').dataset.dirty) {
    on.checked = state.Traffic.On;
    rateInput.value = state.Traffic.CustomersPerMinute;
  }
}

function render() {
  $('need-token').hidden = true;
  $('panel').hidden = false;
  renderHeader();
  renderPumps();
  renderTanks();
  renderLists();
  if (selectedPump !== null) selectPump(selectedPump);
  document.body.dataset.clockMs = state.ClockMs;
}

function renderLegend() {
  $('legend').replaceChildren(...CLASSES.map((c) => el('li', { 'data-class': c.name },
    el('span', { class: 'mark', 'aria-hidden': 'true', text: c.mark }),
    ' ' + c.words + ' (estados ' + c.states.join(', ') + ')')));
}

// ------------------------------------------------------------------ the controls outside the tiles

// ------------------------------------------------------------------ the shipped scenarios

// The server runs a shipped scenario picked by name; the page follows the run until it ends.
const SCENARIO_WORDS = { none: '', running: 'em execução…', passed: '✔ passou', failed: '✕ falhou' };
let scenarios = [];

function showScenario(run) {
  const chosen = scenarios.find((s) => s.Name === $('scenario-name').value);
  if (chosen) $('scenario-description').textContent = chosen.Description;
  if (!run) return;
  $('scenario-state').textContent = run.Name ? run.Name + ' · ' + SCENARIO_WORDS[run.State] : '';
  $('scenario-transcript').textContent = run.Transcript;
}

async function loadScenarios() {
  const listed = await call('sim.Scenarios');
  if (!listed) return null;
  if (scenarios.length !== listed.Scenarios.length) {
    scenarios = listed.Scenarios;
    $('scenario-name').replaceChildren(...scenarios.map((s) => el('option', { value: s.Name }, s.Name)));
  }
  showScenario(listed.Run);
  return listed.Run;
}

async function followScenario() {
  for (;;) {
    const run = await loadScenarios();
    if (!run || run.State !== 'running') return;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

function wireControls() {
  $('token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const value = $('token-input').value.trim();
    if (!value) return;
    sessionStorage.setItem(TOKEN_KEY, value);
    $('token-input').value = '';
    start();
  });
  $('traffic').addEventListener('input', () => { $('traffic').dataset.dirty = '1'; });
  $('traffic').addEventListener('submit', async (e) => {
    e.preventDefault();
    const rateValue = Number($('traffic-rate').value);
    await call('sim.SetTraffic', { On: $('traffic-on').checked, Rate: rateValue },
      'Tráfego simulado · ' + ($('traffic-on').checked ? 'ligar' : 'desligar'));
    delete $('traffic').dataset.dirty;
  });
  for (const b of document.querySelectorAll('[data-advance]'))
    b.addEventListener('click', () => call('sim.Advance', { Milliseconds: Number(b.dataset.advance) }, 'Relógio · ' + b.textContent));
  const kind = $('fault-kind');
  const showFaultFields = () => {
    document.querySelector('.for-delay').hidden = kind.value !== 'DelayReplies';
    document.querySelector('.for-line').hidden = !['MalformedLine', 'OversizedLine'].includes(kind.value);
  };
  kind.addEventListener('change', showFaultFields);
  showFaultFields();
  $('fault-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const params = { Kind: kind.value };
    if ($('fault-client').value) params.Client = Number($('fault-client').value);
    if (kind.value !== 'CloseConnection') params.Count = Number($('fault-count').value);
    if (kind.value === 'DelayReplies') params.Milliseconds = Number($('fault-ms').value);
    if (['MalformedLine', 'OversizedLine'].includes(kind.value)) params.Channel = $('fault-channel').value;
    call('sim.Fault', params, 'Injetar falha · ' + faultWords(kind.value));
  });
  $('fault-clear').addEventListener('click', () => call('sim.Fault', { Kind: 'Clear' }, 'Limpar as falhas'));
  // A refusal (the station not at rest, a recording under way) shows the server's reason.
  $('record-start').addEventListener('click', async () => {
    const result = await call('sim.Record', { On: true }, 'Gravar sessão');
    $('record-status').textContent = result ? 'gravando: ' + result.File : 'não gravando: ' + lastRefusal;
  });
  $('record-stop').addEventListener('click', async () => {
    const result = await call('sim.Record', { On: false }, 'Parar gravação');
    if (!result) return;
    $('record-status').textContent =
      result.File ? 'gravação salva: ' + result.File + ' (' + result.Bytes + ' bytes)' : 'nenhuma gravação em curso';
  });
  $('scenario-name').addEventListener('change', () => showScenario(null));
  $('scenario-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = $('scenario-name').value;
    if (!name) return;
    if (await call('sim.RunScenario', { Name: name }, 'Cenário · ' + name)) followScenario();
  });
  $('toast-close').addEventListener('click', closeToast);

  // Keys act on the chosen pump, unless the operator is typing in a field.
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'Escape') {
      closeToast();
      return;
    }
    if (e.target.closest('input, select, textarea')) return;
    if (/^[1-9]$/.test(e.key) && tiles.has(Number(e.key))) {
      tiles.get(Number(e.key)).tile.focus();
      e.preventDefault();
      return;
    }
    const keyed = { l: 'lift', p: 'hang', f: 'start', s: 'stop', c: 'card', g: 'pay-oldest' }[e.key.toLowerCase()];
    if (keyed && selectedPump !== null) {
      act(selectedPump, keyed);
      e.preventDefault();
    }
  });
}

function start() {
  token = takeToken();
  if (!token) {
    needToken();
    return;
  }
  $('need-token').hidden = true;
  setConnection('conectando…', 'warn');
  follow();
  followScenario();
}

document.addEventListener('DOMContentLoaded', () => {
  renderLegend();
  wireControls();
  start();
});

// The address with the token opened again in this tab changes only the fragment, which
// loads nothing: the new token is taken and the page starts afresh with it.
window.addEventListener('hashchange', () => {
  if (!/(?:^#|&)token=/.test(location.hash)) return;
  takeToken();
  location.reload();
});
