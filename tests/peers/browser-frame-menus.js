// Opens the page frame's menus by clicks in headless Chromium and reports
// what stayed open, one "NAME width value" line each:
//   node browser-frame-menus.js <base URL> <folder of the served Bootstrap files>
// The frame's page comes from <base>/frame; its Bootstrap files are answered
// from the folder (the ones scripts/setup makes), the layout's files empty.
// Never part of the product; the web framework's tests run it.
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const expanded = (page, caption) =>
  page.locator('.navbar [data-bs-toggle="dropdown"]', { hasText: caption }).getAttribute('aria-expanded');

async function check(browser, base, folder, width) {
  const context = await browser.newContext({ viewport: { width, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message.split('\n')[0]));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.route(/\/file\?name=web\//, (route) => {
    const name = new URL(route.request().url()).searchParams.get('name');
    const file = path.join(folder, path.basename(name));
    if (name.startsWith('web/bootstrap/') && fs.existsSync(file)) {
      const type = file.endsWith('.css') ? 'text/css' : 'text/javascript';
      return route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) });
    }
    return route.fulfill({ status: 200, contentType: 'text/plain', body: '' });
  });
  const report = (name, value) => console.log(name + ' ' + width + ' ' + value);

  await page.goto(base + '/frame');
  // Narrow, the menu is folded behind its toggler.
  const toggler = page.locator('.navbar-toggler');
  if (await toggler.isVisible()) {
    await toggler.click();
    // The menu unfolds in a transition; a click on it before the end can
    // land on a moving item and open nothing.
    await page.locator('#navbarSupportedContent.collapse.show').waitFor({ timeout: 10000 });
  }

  const click = async (caption) => {
    const toggle = page.locator('.navbar [data-bs-toggle="dropdown"]', { hasText: caption });
    try {
      await toggle.click({ timeout: 3000 });
    } catch (e) {
      report('CLICK_FAILED', caption);
      return;
    }
    // On a loaded machine the menu may open a moment after the click; one
    // that never opens is reported as closed.
    try {
      await page.waitForFunction((t) => t.getAttribute('aria-expanded') === 'true', await toggle.elementHandle(), {
        timeout: 3000,
      });
    } catch (e) {}
  };
  await click('Tools');
  report('TOP_OPEN', await expanded(page, 'Tools'));
  await click('Export');
  report('PARENT_AFTER_NESTED', await expanded(page, 'Tools'));
  report('NESTED_OPEN', await expanded(page, 'Export'));
  const item = page.locator('.navbar a.dropdown-item', { hasText: 'CSV' });
  report('NESTED_ITEM', (await item.isVisible()) ? 'visible' : 'hidden');

  // A click outside closes both.
  await page.locator('.content h1').click();
  report('OUTSIDE_TOP', await expanded(page, 'Tools'));
  report('OUTSIDE_NESTED', await expanded(page, 'Export'));

  // Open again; the nested item is reached by a click.
  await click('Tools');
  await click('Export');
  try {
    await Promise.all([page.waitForNavigation({ timeout: 5000 }), item.click({ timeout: 3000 })]);
    report('REACHED', new URL(page.url()).search);
  } catch (e) {
    report('REACHED', 'no');
  }
  report('ERRORS', errors.length ? errors.join(' | ') : 'none');
  await context.close();
}

async function main() {
  const [base, folder] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    for (const width of [1280, 800]) await check(browser, base, folder, width);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
