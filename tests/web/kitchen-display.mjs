// The kitchen screen in Debian's chromium, against the whole server (started, stopped
// and killed here): cards of orders posted through the app's interface on two screens,
// bump and recall from either (a touch, a long press of mouse or finger, the bump bar's
// keys, never through a focused button), ages and colours on devices whose clock is ten
// minutes wrong, reconnects (the server ends its streams every few seconds, silently; is
// restarted; is killed with SIGKILL) after which each screen shows exactly the open
// tickets, none twice; twenty cards on a 1280x720 screen, each with its key; a phone;
// one beep for a burst of tickets; lines crossed out one by one on two screens (a touch,
// the bar's keys) and recalled with their states; the pass (Passe, following Cozinha and
// Grelha) ready only once both stations have bumped their parts. Throws (exit 1) at the
// first step that fails, naming it; prints what it measured as JSON.
//   node kitchen-display.mjs SERVER_EXE PORT KEY SEEDED_JSON [PICTURE.png]
// PICTURE.png: the screen with many cards; PICTURE-phone.png beside it: the phone;
// PICTURE-passe.png: the pass.
// SEEDED_JSON: [{"mesa":5,"criado":ms}, ...], the tickets the screens had before the start.
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

const [exe, port, key, seededText, picture] = process.argv.slice(2);
if (!exe || !port || !key || !seededText) {
  console.error('usage: node kitchen-display.mjs SERVER_EXE PORT KEY SEEDED_JSON [PICTURE.png]');
  process.exit(2);
}
const seeded = JSON.parse(seededText);
const origin = `http://127.0.0.1:${port}`;
const auth = 'Basic ' + Buffer.from('TovakMobile:Rw7pLx2NcZq4VbTs9K').toString('base64');
const measured = {};

function fail(step, detail) {
  throw new Error(`${step}: ${detail}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits (up to 15 s) for check() to give something other than undefined/false.
async function until(step, check, seconds = 15) {
  const end = Date.now() + seconds * 1000;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last !== undefined && last !== false) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) fail(step, `not within ${seconds} s (last seen: ${JSON.stringify(last)})`);
    await sleep(50);
  }
}

// The server, as a service runs it (no display).
let server = null;
function startServer() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.QT_QPA_PLATFORM;
  server = spawn(exe, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  const p = server;
  p.exited = new Promise((r) => p.on('exit', (code, signal) => r({ code, signal })));
  return until('server starts', async () => (await fetch(origin + '/livez')).status === 200);
}
async function stopServer(signal) {
  const p = server;
  p.kill(signal);
  const how = await p.exited;
  server = null;
  return how;
}

let mesaCount = 0;
async function postOrder(mesa, impressora, product, quantidade = 2, unidade = 'UN') {
  return postItems(mesa, [{ impressora, product, quantidade, unidade }]);
}
// An order of several lines: [{impressora, product, quantidade, unidade}].
async function postItems(mesa, lines) {
  const doc = {
    idconta: mesa, mesa, garcom: { id: 1, nome: 'ANA', idfuncionario: 10 },
    hrabertura: '2024-07-15T20:30:00', responsavel: 'MARIA',
    itens: lines.map(({ impressora, product, quantidade = 2, unidade = 'UN' }) => (
      { idproduto: 10, nomeproduto: product, quantidade, unidade, valorunitario: 5,
        impressora, novo: true, observacao: 'sem cebola', adicionais: [{ descricao: 'BACON', tipo: '+' }] })),
  };
  const r = await fetch(origin + '/datasnap/rest/TTovakMobileServer/Comanda', {
    method: 'POST', headers: { Authorization: auth, 'Content-Type': 'application/json' },
    body: JSON.stringify(doc),
  });
  const body = await r.text();
  if (body !== '{"result":[true]}') fail(`order ${mesa}`, body);
  ++mesaCount;
  return Date.now();
}

// What a screen shows: its cards in order.
const cards = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.cartao')].map((c) => ({
      mesa: Number(c.querySelector('.mesa').innerText.replace(/^\d?\s*Mesa\s*/, '')),
      idade: c.querySelector('.idade').innerText,
      cor: c.classList.contains('atraso') ? 'vermelho' : c.classList.contains('atencao') ? 'ambar' : 'verde',
      texto: c.innerText,
    })),
  );
const mesas = async (page) => (await cards(page)).map((c) => c.mesa);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// Waits until every screen shows exactly `expected` (table numbers, oldest first).
async function showExactly(step, pages, expected) {
  for (const p of pages)
    await until(step, async () => {
      const got = await mesas(p);
      return same(got, expected) || (p.lastSeen = got, false);
    });
}
const seconds = (idade) => {
  const [m, s] = idade.split(':').map(Number);
  return m * 60 + s;
};

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
});
try {
  await startServer();
  const url = (station) => `${origin}/telas/${station}?chave=${encodeURIComponent(key)}`;
  // One context per screen: each is a device of its own.
  async function screen(station, clockShiftMs) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const outside = [];
    page.on('request', (r) => { if (new URL(r.url()).origin !== origin) outside.push(r.url()); });
    page.outside = outside;
    if (clockShiftMs) await page.clock.install({ time: Date.now() + clockShiftMs });
    await page.goto(url(station), { waitUntil: 'load' });
    await until(`${station} connects`, async () =>
      (await page.textContent('#conexao')).startsWith('Atualizado às'));
    // Every moment the connection line showed a lost connection.
    await page.evaluate(() => {
      window.perdida = [];
      const el = document.getElementById('conexao');
      new MutationObserver(() => {
        if (el.classList.contains('sem') || el.textContent.startsWith('Sem conexão')) window.perdida.push(el.textContent);
      }).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    return page;
  }
  const a = await screen('Cozinha'), b = await screen('Cozinha');
  const ahead = await screen('Cozinha', 10 * 60000), behind = await screen('Cozinha', -10 * 60000);
  let open = seeded.map((s) => s.mesa);
  await showExactly('the tickets kept before the start', [a, b, ahead, behind], open);

  // True ages and colours whatever the device's clock says (10 and 20 minutes).
  for (const page of [a, ahead, behind]) {
    const shown = await cards(page);
    for (const [i, s] of seeded.entries()) {
      const trueAge = (Date.now() - s.criado) / 1000;
      if (Math.abs(seconds(shown[i].idade) - trueAge) > 5)
        fail('ages from the server\'s clock', `mesa ${s.mesa}: ${shown[i].idade}, true ${trueAge} s`);
      const cor = trueAge >= 20 * 60 ? 'vermelho' : trueAge >= 10 * 60 ? 'ambar' : 'verde';
      if (shown[i].cor !== cor) fail('colours from the true age', `mesa ${s.mesa}: ${shown[i].cor}, expected ${cor}`);
    }
  }
  await ahead.context().close();
  await behind.context().close();
  const resumo = await a.textContent('#resumo');
  // Five risottos, one of them crossed out (table 5's): four still to make.
  if (!resumo.includes('4 UN RISOTO')) fail('the all-day line', resumo);
  if (!(await a.textContent('#som')).includes('Toque na tela')) fail('sound needs a touch', await a.textContent('#som'));

  // An order through the app: on both screens.
  const posted = await postOrder(41, 1, 'FILÉ À PARMEGIANA');
  open.push(41);
  await showExactly('order 41 on both screens', [a, b], open);
  measured.orderToCardMs = Date.now() - posted;
  const card41 = (await cards(a)).find((c) => c.mesa === 41);
  for (const text of ['ANA', 'FILÉ À PARMEGIANA', 'BACON', 'sem cebola'])
    if (!card41.texto.includes(text)) fail('the card of 41', `${text} missing in ${card41.texto}`);
  if (!(await a.textContent('#resumo')).includes('6 UN FILÉ À PARMEGIANA')) fail('the all-day line', await a.textContent('#resumo'));

  // Bumped by a touch on one screen: gone from both. Recalled on the other: back, with its age.
  await a.locator('.cartao', { hasText: 'Mesa 41' }).locator('.topo').click();
  open = open.filter((m) => m !== 41);
  await showExactly('bump removes 41 from both', [a, b], open);
  if (!(await a.textContent('#som')).includes('Som ligado')) fail('the first touch turns sound on', await a.textContent('#som'));
  await sleep(2000);
  await b.click('#voltar');
  open.push(41);
  await showExactly('recall brings 41 back on both', [a, b], open);
  const back = (await cards(b)).find((c) => c.mesa === 41);
  if (seconds(back.idade) < Math.floor((Date.now() - posted) / 1000) - 2)
    fail('recall keeps the age', `${back.idade} after ${(Date.now() - posted) / 1000} s`);

  // Cards that did not change stay the same elements through the second's refresh.
  await a.evaluate(() => document.querySelectorAll('.cartao').forEach((c) => { c.marcado = true; }));
  await sleep(1500);
  if (!(await a.evaluate(() => [...document.querySelectorAll('.cartao')].every((c) => c.marcado))))
    fail('cards kept through the refresh', 'a card was drawn again');
  // A press held across the refresh bumps: 1.3 s, so at least one tick falls inside.
  const box = await a.locator('.cartao', { hasText: 'Mesa 41' }).locator('.topo').boundingBox();
  await a.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await a.mouse.down();
  await sleep(1300);
  await a.mouse.up();
  open = open.filter((m) => m !== 41);
  await showExactly('a long press bumps 41', [a, b], open);
  await a.keyboard.press('Backspace');
  open.push(41);
  await showExactly('Backspace recalls 41', [a, b], open);

  // The bump bar: 1 chooses the first card, Enter bumps it; a focused button takes
  // neither key.
  await a.focus('#voltar');
  await a.keyboard.press('1');
  await a.keyboard.press('Enter');
  open.shift();
  await showExactly('keys 1 and Enter bump the oldest', [a, b], open);

  // The server ends its streams every few seconds (TempoEventos): the screens come back
  // by themselves, showing the same cards, none twice.
  const reconnects = async (page) => Number(await page.evaluate(() => document.body.dataset.conexoes));
  const before = await reconnects(a);
  await until('the screen reconnects after the server ends its stream', async () => (await reconnects(a)) > before + 1);
  for (const p of [a, b]) {
    const lost = await p.evaluate(() => window.perdida);
    if (lost.length) fail('a planned reconnect is silent', JSON.stringify(lost));
  }
  // Space on the focused "Voltar último" recalls nothing (the next order's card comes
  // after the recall would have).
  await b.focus('#voltar');
  await b.keyboard.press(' ');
  await postOrder(42, 1, 'RISOTO');
  open.push(42);
  await showExactly('after the stream ended and came back, Space recalled nothing', [a, b], open);

  // Restarted: while it is down the screens say so; then they show exactly the open tickets.
  await stopServer('SIGTERM');
  await until('the connection line says it is down', async () =>
    (await a.textContent('#conexao')).startsWith('Sem conexão desde'));
  await startServer();
  await until('connected again after the restart', async () =>
    (await a.textContent('#conexao')).startsWith('Atualizado às'));
  await showExactly('after a restart', [a, b], open);

  // Killed with SIGKILL right after an order was answered, then started again.
  await postOrder(43, 1, 'PICANHA');
  const killed = await stopServer('SIGKILL');
  if (killed.signal !== 'SIGKILL') fail('kill -9', JSON.stringify(killed));
  open.push(43);
  await startServer();
  await showExactly('after kill -9 and a start', [a, b], open);

  // Twenty open tickets, twelve of them arriving together: one beep on each screen, all
  // twenty on a 1280x720 screen, each with a key of its own that chooses it.
  const bipes = (page) => page.evaluate(() => Number(document.body.dataset.bipes || 0));
  await sleep(3100);  // past the beep of table 43's ticket: a burst of its own
  const bipesBefore = [await bipes(a), await bipes(b)];
  const burst = [];
  for (let m = 50; open.length + burst.length < 20; ++m) burst.push(m);
  await Promise.all(burst.map((m) => (m === 50 ? postOrder(m, 1, 'BUFFET', 0.5, 'KG') : postOrder(m, 1, 'ARROZ'))));
  open.push(...burst);
  // Orders answered together may be journaled in any order.
  const created = await until('the burst on the screen', async () => {
    const got = await mesas(a);
    return got.length === 20 && burst.every((m) => got.includes(m)) ? got : false;
  });
  open = created;
  await showExactly('the burst on both screens', [a, b], open);
  for (const [i, p] of [a, b].entries()) {
    const n = (await bipes(p)) - bipesBefore[i];
    if (n !== 1) fail('one beep for a burst', `${n} beeps for ${burst.length} tickets`);
  }
  const buffet = (await cards(a)).find((c) => c.mesa === 50);
  if (!buffet.texto.includes('0,5 KG BUFFET')) fail('the unit beside the quantity', buffet.texto);
  if (!(await a.textContent('#resumo')).includes('0,5 KG BUFFET')) fail('the unit in the all-day line', await a.textContent('#resumo'));
  const seen = await a.evaluate(() =>
    [...document.querySelectorAll('.cartao')].map((c) => {
      const r = c.getBoundingClientRect();
      return { tecla: c.querySelector('.tecla').textContent,
               visivel: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth };
    }));
  measured.visibleOf20At1280x720 = seen.filter((c) => c.visivel).length;
  if (measured.visibleOf20At1280x720 < 12) fail('twelve cards visible at 1280x720', JSON.stringify(seen));
  if (!seen.every((c, i) => !i || seen[i - 1].visivel || !c.visivel)) fail('the newest hidden first', JSON.stringify(seen));
  const keys = seen.map((c) => c.tecla);
  if (keys.some((k) => k.length !== 1) || new Set(keys).size !== keys.length) fail('a key on every card', keys.join(' '));
  for (const [i, k] of keys.entries()) {
    await a.keyboard.press(k);
    const chosen = await a.evaluate(() =>
      [...document.querySelectorAll('.cartao')].findIndex((c) => c.classList.contains('escolhido')));
    if (chosen !== i) fail(`key ${k} chooses card ${i + 1}`, `card ${chosen + 1} chosen`);
  }
  if (picture) {
    await sleep(1100);  // the second tick after the last change
    await a.screenshot({ path: picture });
  }
  await a.keyboard.press('Enter');  // the last card, chosen by the last key
  open.pop();
  await showExactly('the newest card bumped by its key', [a, b], open);

  // A phone: one line of header, the all-day line opened and closed by a touch, the cards
  // under it; a finger held on a card bumps it.
  {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    const phone = await context.newPage();
    phone.outside = [];
    phone.on('request', (r) => { if (new URL(r.url()).origin !== origin) phone.outside.push(r.url()); });
    await phone.goto(url('Cozinha'), { waitUntil: 'load' });
    await showExactly('the phone shows the open tickets', [phone], open);
    const heights = () => phone.evaluate(() => ({
      header: document.querySelector('header').offsetHeight,
      resumo: document.getElementById('resumo').offsetHeight,
      visiveis: [...document.querySelectorAll('.cartao')].filter((c) => c.getBoundingClientRect().bottom <= innerHeight).length,
    }));
    const closed = await heights();
    measured.phone = closed;
    if (closed.header > 50 || closed.resumo > 50) fail('one line of header on a phone', JSON.stringify(closed));
    if (closed.visiveis < 4) fail('cards on a phone', JSON.stringify(closed));
    await phone.tap('#resumo');
    const opened = await heights();
    if (opened.resumo < 2 * closed.resumo) fail('the all-day line opens', JSON.stringify(opened));
    await phone.tap('#resumo');
    if ((await heights()).resumo !== closed.resumo) fail('the all-day line closes', JSON.stringify(await heights()));
    if (picture) await phone.screenshot({ path: picture.replace(/\.png$/, '-phone.png') });
    const first = await phone.locator('.cartao').first().locator('.topo').boundingBox();
    const cdp = await context.newCDPSession(phone);
    const point = { x: first.x + first.width / 2, y: first.y + first.height / 2 };
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
    await sleep(1300);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    open.shift();
    await showExactly('a long touch on the phone bumps', [phone, a, b], open);
    if (phone.outside.length) fail('nothing from outside', phone.outside.join(' '));
    await context.close();
  }

  // A station whose queue is no printer: shown there only.
  const grill = await screen('Grelha');
  await postOrder(44, 3, 'COSTELA');
  await showExactly('the grill shows its display-only ticket', [grill], [44]);
  await showExactly('the kitchen does not', [a, b], open);

  // Line by line on two screens: a touch on a line crosses it out on both; the bar's
  // keys on the other screen cross the last line, and the ticket leaves; recalled, it
  // comes back with its lines crossed and its age.
  const crossedOf = (page, mesa) => page.evaluate((m) => {
    const c = [...document.querySelectorAll('.cartao')].find((x) => x.querySelector('.mesa').innerText.endsWith(`Mesa ${m}`));
    return c ? [...c.querySelectorAll('li')].map((li) => li.classList.contains('feito')) : null;
  }, mesa);
  // A check for until() that names what it saw when it is not yet so.
  const is = (got, expected) => {
    if (!same(got, expected)) throw new Error(JSON.stringify(got));
    return true;
  };
  const bothCrossed = async (step, mesa, expected) => {
    for (const p of [a, b]) await until(step, async () => is(await crossedOf(p, mesa), expected));
  };
  const ordered46 = await postItems(46, [{ impressora: 1, product: 'SALADA' }, { impressora: 1, product: 'SOPA' }]);
  open.push(46);
  await showExactly('order 46 on both screens', [a, b], open);
  await bothCrossed('46 with nothing crossed', 46, [false, false]);
  await a.locator('.cartao', { hasText: 'Mesa 46' }).locator('li').first().click();
  await bothCrossed('a touch on a line crosses it on both screens', 46, [true, false]);
  await showExactly('a crossed line leaves the ticket open', [a, b], open);
  if ((await a.textContent('#resumo')).includes('SALADA')) fail('a crossed line leaves the all-day line', await a.textContent('#resumo'));
  const key46 = await b.locator('.cartao', { hasText: 'Mesa 46' }).locator('.tecla').textContent();
  await b.keyboard.press(key46);
  await b.keyboard.press('ArrowDown');
  await b.keyboard.press('ArrowDown');
  await b.keyboard.press(' ');
  open = open.filter((m) => m !== 46);
  await showExactly('the last line crossed by the keys takes 46 away', [a, b], open);
  await a.click('#voltar');
  open.push(46);
  await showExactly('recall brings 46 back on both', [a, b], open);
  await bothCrossed('recalled with its lines crossed', 46, [true, true]);
  const back46 = (await cards(b)).find((c) => c.mesa === 46);
  if (seconds(back46.idade) < Math.floor((Date.now() - ordered46) / 1000) - 2)
    fail('recall of 46 keeps the age', `${back46.idade} after ${(Date.now() - ordered46) / 1000} s`);
  await b.locator('.cartao', { hasText: 'Mesa 46' }).locator('li').nth(1).click();
  await bothCrossed('a second touch brings the line back', 46, [true, false]);

  // The pass: one card per table's order with the kitchen's and the grill's parts,
  // ready to serve only once both have bumped theirs; bumped at the pass, it leaves.
  const pass = await screen('Passe');
  const passCards = () => pass.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('.cartao')].map((c) => [
      Number(c.querySelector('.mesa').innerText.replace(/^\S?\s*Mesa\s*/, '')),
      { id: Number(c.dataset.id), pronta: c.classList.contains('pronta'), texto: c.innerText,
        partes: [...c.querySelectorAll('li')].map((li) => `${li.querySelector('.parte').textContent}: ${li.querySelector('.estado').textContent}`) }])));
  const passShows = (step, mesa, partes, pronta) =>
    until(step, async () => {
      const c = (await passCards())[mesa];
      return is(c && { partes: c.partes, pronta: c.pronta }, { partes, pronta });
    });
  for (const m of [47, 48, 49])
    await postItems(m, [{ impressora: 3, product: 'COSTELA' }, { impressora: 1, product: m === 47 ? 'ARROZ' : 'FAROFA' }]);
  open.push(47, 48, 49);
  await showExactly('47 to 49 on the kitchen', [a, b], open);
  await passShows('47 on the pass, both parts in preparation', 47, ['Cozinha: em preparo', 'Grelha: em preparo'], false);
  await a.locator('.cartao', { hasText: 'Mesa 47' }).locator('.topo').click();
  await passShows('the kitchen bumped 47: not ready yet', 47, ['Cozinha: pronto', 'Grelha: em preparo'], false);
  await grill.locator('.cartao', { hasText: 'Mesa 47' }).locator('.topo').click();
  await passShows('the grill bumped 47 too: ready to serve', 47, ['Cozinha: pronto', 'Grelha: pronto'], true);
  if (!(await passCards())[47].texto.includes('PRONTO PARA SERVIR')) fail('the ready card says so', (await passCards())[47].texto);
  await a.locator('.cartao', { hasText: 'Mesa 48' }).locator('.topo').click();
  await passShows('48: the kitchen done, the grill not', 48, ['Cozinha: pronto', 'Grelha: em preparo'], false);
  // The older orders' cards served, for the picture.
  for (const [m, c] of Object.entries(await passCards()))
    if (![47, 48, 49].includes(Number(m)))
      await fetch(`${origin}/telas/Passe/pronto/${c.id}?chave=${encodeURIComponent(key)}`, { method: 'POST' });
  await until('the pass shows 47 to 49', async () => is(Object.keys(await passCards()), ['47', '48', '49']));
  if (picture) {
    await sleep(1100);
    await pass.screenshot({ path: picture.replace(/\.png$/, '-passe.png') });
  }
  await pass.locator('.cartao', { hasText: 'Mesa 47' }).click();
  await until('served: 47 leaves the pass', async () => !(await passCards())[47]);

  for (const p of [a, b, grill, pass]) if (p.outside.length) fail('nothing from outside', p.outside.join(' '));
  console.log(JSON.stringify({ ok: true, orders: mesaCount, ...measured }));
} finally {
  await browser.close();
  if (server) await stopServer('SIGTERM');
}
