// Fills the RIS complete worklist item form in headless Chromium and
// reports, one "NAME value" line each, what the page did:
//   node browser-ris-order.js <base URL> <login name> <password> <path>
// STATION and MODALITY are the station name and modality fields after the
// station AE title CT1 was chosen (the page's station script fills them),
// URL the address after saving, LEVEL0 to LEVEL2 the entries of the detail
// list it landed on, ERROR the error box's text.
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
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.goto(base + path);
    await page.waitForLoadState('load');
    const byId = (id) => page.locator('[id="' + id + '"]');
    const station = byId('00400100_00400001');
    if ((await station.evaluate((e) => e.tagName)) === 'SELECT') {
      await station.selectOption('CT1');
    } else {
      await station.fill('CT1');
      await station.dispatchEvent('change');
    }
    console.log('STATION ' + (await byId('00400100_00400010').inputValue()));
    console.log('MODALITY ' + (await byId('00400100_00080060').inputValue()));
    await byId('00321060').fill('Chest CT');
    await byId('00400100_00400002').fill(await byId('00402004').inputValue());
    await byId('00400100_00400003').fill(await byId('00402005').inputValue());
    // The performing physician is one input with suggestions, or the parts
    // of a person name.
    const parts = page.locator('[name="00400100_00400006.fn:1"]');
    if ((await parts.count()) > 0) await parts.fill('House');
    else await page.locator('[name="00400100_00400006"]').fill('House');
    await byId('00400100_00400007').fill('Thorax');
    await Promise.all([page.waitForNavigation(), page.locator('form [type=submit]').first().click()]);
    await page.waitForLoadState('load');
    console.log('URL ' + page.url().substring(base.length));
    for (const level of [0, 1, 2]) console.log('LEVEL' + level + ' ' + (await page.locator('.level' + level).count()));
    const error = page.locator('.alert-danger');
    console.log('ERROR ' + ((await error.count()) > 0 ? (await error.first().innerText()).trim() : '<none>'));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
