// Opens a station's speed page in Debian's chromium (headless, a 1280x900 screen) and
// prints what it shows as JSON: the charts' bars, the tables' rows, the totals, and any
// request the page made anywhere. With a second argument, also saves a picture of it.
//   node speed-page.mjs URL [PICTURE.png]
import { chromium } from 'playwright-core';

const [url, picture] = process.argv.slice(2);
if (!url) {
  console.error('usage: node speed-page.mjs URL [PICTURE.png]');
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const response = await page.goto(url, { waitUntil: 'load' });
  const shown = await page.evaluate(() => ({
    title: document.title,
    sections: [...document.querySelectorAll('section')].map((s) => ({
      title: s.querySelector('h2').innerText.trim(),
      total: s.querySelector('.total').innerText.trim(),
      // Each bar as drawn: its kind, hour (from its tooltip) and height on screen.
      bars: [...s.querySelectorAll('svg rect.mediana, svg rect.p90')].map((r) => ({
        kind: r.getAttribute('class'),
        title: r.querySelector('title').textContent,
        height: Math.round(r.getBoundingClientRect().height),
      })),
      rows: [...s.querySelectorAll('tr[data-hora]')].map((tr) =>
        [...tr.querySelectorAll('td')].map((td) => td.innerText.trim()),
      ),
    })),
    overflowX: document.documentElement.scrollWidth > window.innerWidth,
  }));
  if (picture) await page.screenshot({ path: picture, fullPage: true });
  console.log(JSON.stringify({ status: response.status(), requests, ...shown }));
} finally {
  await browser.close();
}
