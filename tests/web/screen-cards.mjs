// Opens a kitchen screen in Debian's chromium (headless) and, once it shows COUNT cards,
// prints them as JSON: each card's table and whether it says "impresso".
//   node screen-cards.mjs URL COUNT
import { chromium } from 'playwright-core';

const [url, countText] = process.argv.slice(2);
if (!url || !countText) {
  console.error('usage: node screen-cards.mjs URL COUNT');
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});
try {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction((n) => document.querySelectorAll('.cartao').length === n, Number(countText), {
    timeout: 15000,
  });
  const cards = await page.evaluate(() =>
    [...document.querySelectorAll('.cartao')].map((c) => ({
      mesa: c.querySelector('.mesa').innerText.trim(),
      impresso: c.querySelector('.impresso')?.innerText.trim() ?? '',
    })),
  );
  console.log(JSON.stringify(cards));
} finally {
  await browser.close();
}
