// Drives the archive query page with headless Chromium and reports what the
// browser saw, one "NAME value" line each:
//   node browser-pacs.js <base URL> <login name> <password>
// The user's settings are expected to show Patient's Name and Patient's Sex
// as search fields and the collapsed result format; its terms are accepted.
// Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const errors = [];
  try {
    const page = await browser.newPage();
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);

    await page.goto(base + '/pacs?00100040=f');
    const sex = page.locator('select[name="00100040"]');
    console.log('SEX_OPTIONS ' + (await sex.locator('option').count()));
    console.log('SEX_SELECTED ' + (await sex.evaluate((s) => s.options[s.selectedIndex].text)));
    const nameInputs = await page.locator('input[name^="00100010."]').evaluateAll(
      (inputs) => inputs.filter((i) => i.type !== 'hidden').map((i) => i.name).join(','));
    console.log('NAME_INPUTS ' + nameInputs);

    // The search form submits its fields.
    await page.fill('input[name="00100010.fn:1"]', 'DOE');
    await page.selectOption('select[name="00100040"]', '');
    await Promise.all([page.waitForNavigation(), page.locator('input[name="00100010.fn:1"]').press('Enter')]);
    console.log('SEARCH_URL ' + new URL(page.url()).search);
    console.log('SEARCH_STATUS ' + (await page.locator('.searchstatus').innerText()).trim());

    // The order select submits by itself.
    await Promise.all([page.waitForNavigation(), page.selectOption('#orderby', 'studydateasc')]);
    // The order form posts; the new page shows what it received.
    console.log('ORDER_SELECTED ' + (await page.locator('#orderby').inputValue()));
    console.log('ORDER_KEEPS_NAME ' + (await page.locator('input:not([type=hidden])[name="00100010.fn:1"]').inputValue()));
    console.log('ORDER_STATUS ' + (await page.locator('.searchstatus').innerText()).trim());

    // The saved queries in the second row, the active one marked.
    await page.goto(base + '/pacs');
    const entries = await page.locator('a[href*="queryshortcut="]').evaluateAll((links) =>
      links.map((a) => a.textContent.trim() + (a.className.includes('active') ? '*' : '')).join(','));
    console.log('SHORTCUTS ' + entries);

    // Collapsed: the studies are hidden until a click on the block.
    const block = page.locator('.detaillistblock').first();
    const studies = block.locator('.studies');
    console.log('STUDIES_VISIBLE_BEFORE ' + (await studies.isVisible()));
    await block.locator('.level0').click({ position: { x: 2, y: 2 } });
    await studies.waitFor({ state: 'visible', timeout: 5000 });
    console.log('STUDIES_VISIBLE_AFTER ' + (await studies.isVisible()));
    console.log('TOGGLE_EXPANDED ' + (await block.locator('.togglesymbol').evaluate((t) => t.classList.contains('expanded'))));
  } finally {
    console.log('CONSOLE_ERRORS ' + errors.length + (errors.length ? ' ' + errors.join(' | ') : ''));
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
