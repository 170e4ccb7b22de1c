// Opens the status page in Debian's chromium (headless, a phone's screen) and prints
// what it shows as JSON: each section's rows, each printer's rows, and any request
// the page made to another host. With a third argument, also saves a picture of it.
//   node status-page.mjs URL USER:PASSWORD [PICTURE.png]
import { chromium } from 'playwright-core';

const [url, login, picture] = process.argv.slice(2);
if (!url || !login) {
  console.error('usage: node status-page.mjs URL USER:PASSWORD [PICTURE.png]');
  process.exit(2);
}
const colon = login.indexOf(':');
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});
try {
  const context = await browser.newContext({
    viewport: { width: 412, height: 915 },
    deviceScaleFactor: 1,
    httpCredentials: { username: login.slice(0, colon), password: login.slice(colon + 1) },
  });
  const page = await context.newPage();
  const origin = new URL(url).origin;
  const outside = [];
  page.on('request', (r) => {
    if (new URL(r.url()).origin !== origin) outside.push(r.url());
  });
  const response = await page.goto(url, { waitUntil: 'load' });
  const shown = await page.evaluate(() => {
    const rows = (root) =>
      Object.fromEntries(
        [...root.querySelectorAll('.row')].map((r) => [
          r.querySelector('dt').innerText.trim(),
          r.querySelector('dd').innerText.trim(),
        ]),
      );
    const section = (id) => rows(document.getElementById(id));
    return {
      title: document.title,
      header: document.querySelector('header').innerText.trim(),
      refresh: document.querySelector('meta[http-equiv="refresh"]')?.content ?? '',
      server: section('server'),
      database: section('database'),
      printers: [...document.querySelectorAll('article.printer')].map((a) => ({
        number: a.dataset.printer,
        title: a.querySelector('h3').innerText.trim(),
        rows: rows(a),
      })),
      log: document.querySelector('#log pre').innerText,
      // Wider than the screen: the page would need sideways scrolling on a phone.
      overflowX: document.documentElement.scrollWidth > window.innerWidth,
    };
  });
  if (picture) await page.screenshot({ path: picture, fullPage: true });
  console.log(JSON.stringify({ status: response.status(), outside, ...shown }));
} finally {
  await browser.close();
}
