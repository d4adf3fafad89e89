// Opens a PACS confirmation page with headless Chromium and reports what
// the browser made of it, one "NAME value" line each:
//   node browser-pacs-move.js <base URL> <login name> <password> <path>
// DIALOGS counts the alert/confirm dialogs the page opened, IMAGES the img
// elements inside the confirmation box, TITLE the box heading's text.
// Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password, path] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    let dialogs = 0;
    page.on('dialog', async (d) => { dialogs += 1; await d.dismiss(); });
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.goto(base + path);
    await page.waitForLoadState('load');
    console.log('IMAGES ' + (await page.locator('.alert img').count()));
    console.log('TITLE ' + (await page.locator('h2').first().innerText()).trim());
    console.log('DIALOGS ' + dialogs);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
