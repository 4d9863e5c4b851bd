// The board view: follows /api/events (the run's whole history, then live events), lights the
// board's parts from their pads, shows the console, the e-mails, the pads' chart and the
// recording, and sends the inputs and the controls. Every text from the run goes in through
// textContent: the console and the e-mails carry what the outside world sent.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  // When a part is lit, from its pad's level.
  const LIT_WHEN = {
    'armed': (level) => level === 1,
    'disarmed': (level) => level === 1,
    'alarm1': (level) => level === 1,
    'alarm2': (level) => level === 1,
    'strike': (level) => level === 1,
    'module-reset': (level) => level === 0,
  };
  // The sensors' state words, from their pads' levels.
  const SENSOR_STATE = {
    'door-contact': { 0: 'open', 1: 'closed', active: 0 },
    'motion': { 0: 'motion', 1: 'quiet', active: 0 },
  };
  const CHART_PADS_WIDTH = 170;   // px left of the chart for the pads' names
  const CHART_AXIS_HEIGHT = 14;   // px below the rows for the window's times
  const CONSOLE_LINES_KEPT = 5000;  // the oldest lines leave the page past this

  let board = null;         // /api/board
  let levels = new Map();   // pad -> level, every pad a record named
  let waves = new Map();    // observed pad -> [[t_us, level], ...], oldest first
  let now = 0;              // virtual time of the latest event, us
  let clock = { t_us: 0, wall: 0, speed: '1x', paused: true };
  let source = null;
  let connections = 0;
  let ended = false;
  let openLine = null;      // the console line still being written
  let followConsole = true;
  let autoScrollTop = 0;    // where the page last scrolled the console to
  let chartDirty = true;
  let pendingClick = null;  // performance.now() of the input awaiting the board's pad change
  window.corvaneLatencies = [];

  // --- text helpers -------------------------------------------------------------------------

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // "[   12.345678] ": seconds right-aligned in five columns, six decimals (--timestamps).
  function stamp(t_us) {
    const seconds = Math.floor(t_us / 1e6);
    const micros = String(t_us % 1e6).padStart(6, '0');
    return '[' + String(seconds).padStart(5, ' ') + '.' + micros + '] ';
  }

  function seconds(t_us) { return (t_us / 1e6).toFixed(3) + ' s'; }

  // --- the board ----------------------------------------------------------------------------

  function partsOf(pad) { return document.querySelectorAll('#board [data-pad="' + CSS.escape(pad) + '"]'); }

  function paint(pad, level) {
    for (const part of partsOf(pad)) {
      const name = part.dataset.part;
      if (LIT_WHEN[name]) {
        const lit = LIT_WHEN[name](level);
        if (lit && !part.classList.contains('lit')) {
          part.dataset.litCount = String(Number(part.dataset.litCount || 0) + 1);
        }
        part.classList.toggle('lit', lit);
      } else if (SENSOR_STATE[name]) {
        const words = SENSOR_STATE[name];
        part.querySelector('.state').textContent = words[level];
        part.classList.toggle('active', level === words.active);
      }
      part.dataset.level = String(level);
    }
  }

  function setLevel(t_us, pad, level) {
    const changed = levels.get(pad) !== level;
    levels.set(pad, level);
    const wave = waves.get(pad);
    if (wave && changed) wave.push([t_us, level]);
    paint(pad, level);
    return changed;
  }

  // --- the console --------------------------------------------------------------------------

  function consoleLine(t_us, text) {
    const line = el('div', 'console-line');
    line.append(el('span', 'stamp', stamp(t_us)), el('span', 'text', text));
    return line;
  }

  function writeLine(line, t_us, text) {
    line.querySelector('.stamp').textContent = stamp(t_us);
    line.querySelector('.text').textContent = text;
  }

  function consoleClosed(data) {
    const box = $('console');
    if (openLine) {
      writeLine(openLine, data.t_us, data.text);
      openLine.classList.remove('open');
      openLine = null;
    } else {
      box.append(consoleLine(data.t_us, data.text));
    }
    while (box.childElementCount > CONSOLE_LINES_KEPT) box.firstElementChild.remove();
    scrollConsole();
  }

  function consoleOpen(data) {
    if (data.text === '') {
      if (openLine) openLine.remove();
      openLine = null;
      return;
    }
    if (!openLine) {
      openLine = consoleLine(data.t_us, data.text);
      openLine.classList.add('open');
      $('console').append(openLine);
    } else {
      writeLine(openLine, data.t_us, data.text);
    }
    scrollConsole();
  }

  let scrollQueued = false;
  function scrollConsole() {
    if (scrollQueued || !followConsole) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      const box = $('console');
      if (!followConsole) return;
      box.scrollTop = box.scrollHeight;
      autoScrollTop = box.scrollTop;
    });
  }

  // --- e-mails ------------------------------------------------------------------------------

  function email(record) {
    const card = el('article', 'email');
    card.append(el('span', 'stamp', seconds(record.t_us)), el('div', 'subject', record.subject));
    card.append(el('div', 'from', 'from ' + record.from), el('div', 'to', 'to ' + record.to));
    const details = el('details');
    details.append(el('summary', '', 'headers'));
    const table = el('table', 'headers');
    for (const [name, value] of record.headers || []) {
      const row = el('tr');
      row.append(el('th', '', name), el('td', '', value));
      table.append(row);
    }
    details.append(table);
    card.append(details, el('div', 'body', (record.body || '').replace(/\r\n/g, '\n').replace(/\n$/, '')));
    const list = $('emails');
    list.append(card);
    list.scrollTop = list.scrollHeight;
  }

  // --- events -------------------------------------------------------------------------------

  function onRecord(record) {
    now = Math.max(now, record.t_us);
    if (record.kind === 'pin') {
      const changed = setLevel(record.t_us, record.pin, record.level);
      if (changed && pendingClick !== null) {
        const clicked = pendingClick;
        pendingClick = null;
        // Measured once the change has been painted: the frame after it was drawn.
        requestAnimationFrame(() => setTimeout(() => {
          window.corvaneLatencies.push(performance.now() - clicked);
        }, 0));
      }
      chartDirty = true;
    } else if (record.kind === 'email') {
      email(record);
    }
  }

  function onState(state) {
    now = Math.max(now, state.t_us);
    clock = { t_us: state.t_us, wall: performance.now(), speed: state.speed, paused: state.paused };
    $('time').textContent = seconds(state.t_us);
    $('speed').textContent = state.paused ? state.speed + ' (paused)' : state.speed;
    for (const button of document.querySelectorAll('#bar [data-control]')) {
      const word = button.dataset.control;
      button.classList.toggle('on', state.paused ? word === 'pause' : word === 'run ' + state.speed);
    }
    chartDirty = true;
  }

  function onEnd(data) {
    ended = true;
    source.close();
    setLink('ended');
    const note = $('ended');
    note.textContent = 'The run has ended' + (data.why ? ': ' + data.why : '') + ' (at ' + seconds(data.t_us) + ')';
    note.hidden = false;
    for (const control of document.querySelectorAll('button, input, select')) {
      if (control.id !== 'chart-window') control.disabled = true;
    }
  }

  function setLink(word) {
    const link = $('link');
    link.textContent = word;
    link.className = word;
  }

  // A connection replays the run from power-up: the page starts afresh on each.
  function reset() {
    levels = new Map();
    waves = new Map();
    for (const pad of board.pads) {
      const level = board.initial[pad.name];
      waves.set(pad.name, [[0, level]]);
    }
    for (const part of document.querySelectorAll('#board [data-pad]')) {
      delete part.dataset.litCount;
      part.classList.remove('lit');
    }
    for (const pad of board.pads) setLevel(0, pad.name, board.initial[pad.name]);
    $('console').replaceChildren();
    $('emails').replaceChildren();
    $('recorded').replaceChildren();
    openLine = null;
    now = 0;
    chartDirty = true;
  }

  function connect() {
    source = new EventSource('/api/events');
    const on = (name, handle) => source.addEventListener(name, (event) => handle(JSON.parse(event.data)));
    source.addEventListener('open', () => {
      connections += 1;
      if (connections > 1) reset();
      setLink('live');
    });
    source.addEventListener('error', () => {
      if (ended) return;
      setLink(source.readyState === EventSource.CLOSED ? 'ended' : 'reconnecting');
    });
    on('record', onRecord);
    on('console', consoleClosed);
    on('console-open', consoleOpen);
    on('input', (data) => $('recorded').append(el('li', '', data.line)));
    on('state', onState);
    on('end', onEnd);
  }

  // --- inputs and controls ------------------------------------------------------------------

  async function post(path, line) {
    const shown = $('input-error');
    try {
      const answer = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: line });
      if (answer.ok) {
        shown.textContent = '';
        return;
      }
      pendingClick = null;  // refused: no pad will answer it
      let message = 'HTTP ' + answer.status;
      try {
        const body = await answer.json();
        if (body && body.error) message = body.error;
      } catch (_) { /* no JSON: the status says it */ }
      shown.textContent = message;
    } catch (failure) {
      pendingClick = null;
      shown.textContent = 'not sent: ' + failure.message;
    }
  }

  // The time from an input's click to the first pad change painted after it: what a person
  // driving the board waits for (window.corvaneLatencies, in ms).
  function input(line) {
    pendingClick = performance.now();
    return post('/api/input', line);
  }

  function cardLine() {
    const chosen = $('card-select').value;
    const frame = chosen !== '' ? chosen : $('card-frame').value.trim();
    const interval = $('card-interval').value.trim();
    return 'card ' + frame + (interval !== '' && interval !== board.wiegand.interval ? ' interval ' + interval : '');
  }

  function buttonLine() {
    const bounces = Number($('button-bounce').value || 0);
    return bounces > 0 ? 'button bounce ' + bounces : 'button';
  }

  function wire() {
    for (const button of document.querySelectorAll('[data-line]')) {
      button.addEventListener('click', () => input(button.dataset.line));
    }
    for (const button of document.querySelectorAll('[data-control]')) {
      button.addEventListener('click', () => post('/api/control', button.dataset.control));
    }
    $('button').addEventListener('click', () => input(buttonLine()));
    $('card-swipe').addEventListener('click', () => input(cardLine()));
    $('card-select').addEventListener('change', () => {
      $('card-frame').disabled = $('card-select').value !== '';
    });
    $('relay-apply').addEventListener('click', () => input('relay ' + $('relay-select').value));
    $('chaos-on').addEventListener('click', () => input('module chaos ' + $('chaos-seed').value.trim()));
    $('line-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const line = $('line-input').value.trim();
      if (line !== '') input(line);
    });
    $('console').addEventListener('scroll', () => {
      const box = $('console');
      // Lines that came in since the last scroll leave it short of the bottom: only a scroll
      // upwards, the reader's, stops the following, and reaching the bottom again resumes it.
      if (box.scrollHeight - box.scrollTop - box.clientHeight < 8) followConsole = true;
      else if (box.scrollTop < autoScrollTop - 4) followConsole = false;
    });
    $('chart-window').addEventListener('change', () => { chartDirty = true; });
    window.addEventListener('resize', () => { chartDirty = true; });
  }

  function fillChoices(board) {
    $('engine').textContent = board.engine === 'image' ? 'board image (emulated)' : 'native firmware';
    const cards = $('card-select');
    for (const card of board.cards) cards.append(new Option(card, card));
    cards.append(new Option('other frame', ''));
    $('card-frame').disabled = board.cards.length > 0;
    $('card-interval').value = board.wiegand.interval;
    const relay = $('relay-select');
    for (const word of board.relay_conditions) relay.append(new Option(word, word));
  }

  // --- the chart ----------------------------------------------------------------------------

  // Virtual time now: the last state, carried on by the wall clock between states at the
  // known speeds (never more than half a second ahead of what the server said).
  function chartNow() {
    const factor = { '1x': 1, '10x': 10 }[clock.speed];
    if (clock.paused || !factor || ended) return now;
    const ahead = Math.min((performance.now() - clock.wall) * 1000 * factor, 500000 * factor);
    return Math.max(now, clock.t_us + ahead);
  }

  function drawChart() {
    const canvas = $('chart');
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    if (!board) return;
    const span = Number($('chart-window').value) * 1e6;
    const end = chartNow();
    const start = end - span;
    const plot = width - CHART_PADS_WIDTH - 8;
    const x = (t) => CHART_PADS_WIDTH + Math.max(0, (t - start) / span) * plot;
    const rowHeight = (height - CHART_AXIS_HEIGHT) / board.pads.length;
    g.font = '11px ui-monospace, "DejaVu Sans Mono", monospace';
    g.textBaseline = 'middle';
    board.pads.forEach((pad, row) => {
      const top = row * rowHeight, high = top + rowHeight * 0.2, low = top + rowHeight * 0.8;
      g.fillStyle = '#9fb3c8';
      g.fillText(pad.name + ' ' + pad.role.replace(/_/g, ' '), 6, top + rowHeight / 2, CHART_PADS_WIDTH - 10);
      g.strokeStyle = '#1f2a36';
      g.beginPath(); g.moveTo(CHART_PADS_WIDTH, low + rowHeight * 0.1); g.lineTo(width, low + rowHeight * 0.1); g.stroke();
      const wave = waves.get(pad.name) || [];
      // Older changes than the window are no longer drawn; the last of them gives the start.
      let first = 0;
      while (first + 1 < wave.length && wave[first + 1][0] <= start) first += 1;
      if (first > 0 && wave[first][0] < end - 60e6) {
        wave.splice(0, first);
        first = 0;
      }
      g.strokeStyle = '#4fc3ff';
      g.fillStyle = 'rgba(79, 195, 255, 0.18)';
      g.lineWidth = 1.5;
      g.beginPath();
      let level = wave.length ? wave[first][1] : 0;
      let from = x(start);
      g.moveTo(from, level ? high : low);
      for (let i = first + 1; i <= wave.length; i += 1) {
        const at = i < wave.length ? x(wave[i][0]) : x(end);
        g.lineTo(at, level ? high : low);
        if (level) g.fillRect(from, high, at - from, low - high);
        if (i === wave.length) break;
        level = wave[i][1];
        g.lineTo(at, level ? high : low);
        from = at;
      }
      g.stroke();
      g.lineWidth = 1;
    });
    g.fillStyle = '#6e7b8b';
    g.textBaseline = 'bottom';
    g.textAlign = 'right';
    g.fillText('now ' + seconds(end), width - 4, height - 1);
    g.textAlign = 'left';
    g.fillText('-' + span / 1e6 + ' s', CHART_PADS_WIDTH + 2, height - 1);
  }

  function frame() {
    const running = !clock.paused && !ended;
    if (chartDirty || running) {
      chartDirty = false;
      drawChart();
    }
    requestAnimationFrame(frame);
  }

  // --- start --------------------------------------------------------------------------------

  async function start() {
    wire();
    setLink('reconnecting');
    try {
      const answer = await fetch('/api/board');
      board = await answer.json();
    } catch (failure) {
      $('input-error').textContent = 'no board: ' + failure.message;
      return;
    }
    fillChoices(board);
    reset();
    connect();
    requestAnimationFrame(frame);
  }

  start();
})();
