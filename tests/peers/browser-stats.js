// Opens the statistics page as the signed-in administrator in headless
// Chromium and reports, one line each:
//   DATASETS <number of lines of the chart 'myChart'>
//   PAGE_ERRORS <number of uncaught errors on the page>
//   ERROR <message>   (each one)
// node browser-stats.js <base URL> <login> <password>
// Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

(async () => {
  const [base, login, password] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e && e.message ? e.message : e)));
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.goto(base + '/admin/statistics');
    let count = -1;
    try {
      await page.waitForFunction(() => window.Chart && window.Chart.getChart('myChart'), null, { timeout: 20000 });
      count = await page.evaluate(() => Chart.getChart('myChart').data.datasets.length);
    } catch (e) {
      errors.push('no chart: ' + e.message);
    }
    console.log('DATASETS ' + count);
    console.log('PAGE_ERRORS ' + errors.length);
    for (const e of errors) console.log('ERROR ' + e);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.log('FAILED ' + e.message);
  process.exit(1);
});
