// The kitchen screen in Debian's chromium, against the whole server (started, stopped
// and killed here): cards of orders posted through the app's interface on two screens,
// bump and recall from either, the bump bar's keys, ages and colours on devices whose
// clock is ten minutes wrong, and reconnects (the server ends its streams every few
// seconds, is restarted, and is killed with SIGKILL) after which each screen shows
// exactly the open tickets, none twice. Throws (exit 1) at the first step that fails,
// naming it; prints what it measured as JSON.
//   node kitchen-display.mjs SERVER_EXE PORT KEY SEEDED_JSON [PICTURE.png]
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
async function postOrder(mesa, impressora, product) {
  const doc = {
    idconta: mesa, mesa, garcom: { id: 1, nome: 'ANA', idfuncionario: 10 },
    hrabertura: '2024-07-15T20:30:00', responsavel: 'MARIA',
    itens: [{ idproduto: 10, nomeproduto: product, quantidade: 2, unidade: 'UN', valorunitario: 5,
              impressora, novo: true, observacao: 'sem cebola', adicionais: [{ descricao: 'BACON', tipo: '+' }] }],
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
  if (!resumo.includes('×')) fail('the all-day line', resumo);
  if (!(await a.textContent('#som')).includes('Toque na tela')) fail('sound needs a touch', await a.textContent('#som'));

  // An order through the app: on both screens.
  const posted = await postOrder(41, 1, 'FILÉ À PARMEGIANA');
  open.push(41);
  await showExactly('order 41 on both screens', [a, b], open);
  measured.orderToCardMs = Date.now() - posted;
  const card41 = (await cards(a)).find((c) => c.mesa === 41);
  for (const text of ['ANA', 'FILÉ À PARMEGIANA', 'BACON', 'sem cebola'])
    if (!card41.texto.includes(text)) fail('the card of 41', `${text} missing in ${card41.texto}`);
  if (!(await a.textContent('#resumo')).includes('6 × FILÉ À PARMEGIANA')) fail('the all-day line', await a.textContent('#resumo'));

  // Bumped by a touch on one screen: gone from both. Recalled on the other: back, with its age.
  await a.locator('.cartao', { hasText: 'Mesa 41' }).click();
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

  // The bump bar: 1 chooses the first card, Enter bumps it.
  await a.keyboard.press('1');
  await a.keyboard.press('Enter');
  open.shift();
  await showExactly('keys 1 and Enter bump the oldest', [a, b], open);

  // The server ends its streams every few seconds (TempoEventos): the screens come back
  // by themselves, showing the same cards, none twice.
  const reconnects = async (page) => Number(await page.evaluate(() => document.body.dataset.conexoes));
  const before = await reconnects(a);
  await until('the screen reconnects after the server ends its stream', async () => (await reconnects(a)) > before);
  await postOrder(42, 1, 'RISOTO');
  open.push(42);
  await showExactly('after the stream ended and came back', [a, b], open);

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

  // A station whose queue is no printer: shown there only.
  const grill = await screen('Grelha');
  await postOrder(44, 3, 'COSTELA');
  await showExactly('the grill shows its display-only ticket', [grill], [44]);
  await showExactly('the kitchen does not', [a, b], open);

  for (const p of [a, b, grill]) if (p.outside.length) fail('nothing from outside', p.outside.join(' '));
  if (picture) {
    await sleep(1100);  // the second tick after the last change
    await a.screenshot({ path: picture });
  }
  console.log(JSON.stringify({ ok: true, orders: mesaCount, ...measured }));
} finally {
  await browser.close();
  if (server) await stopServer('SIGTERM');
}
