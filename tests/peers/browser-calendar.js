// Opens a calendar page written by the web RIS tests with headless
// Chromium, reports what it laid out and saves a screenshot:
//   node browser-calendar.js <page file> <screenshot file>
// One "NAME value" line each:
//   HOURROWS <count of hour rows with a height above 0 in the first day column>
//   BOX <patient> <left> <top> <width> <height>   (pixels, one per long box)
// Never part of the product; the web RIS tests run it.
const { chromium } = require('playwright-core');
const path = require('path');

async function main() {
  const [pageFile, screenshot] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 760 } });
    await page.goto('file://' + path.resolve(pageFile));
    const seen = await page.evaluate(() => {
      const column = document.querySelector('.DayColumn');
      const rows = Array.from(column.querySelectorAll('.hourrow'))
        .filter((row) => row.getBoundingClientRect().height > 0);
      const boxes = Array.from(document.querySelectorAll('.longappoint')).map((box) => {
        const r = box.getBoundingClientRect();
        const name = box.querySelector('.longappheader').textContent;
        return [name, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
      });
      return { rows: rows.length, boxes };
    });
    console.log('HOURROWS ' + seen.rows);
    for (const box of seen.boxes) console.log('BOX ' + box.join(' '));
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log('SCREENSHOT ' + screenshot);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
