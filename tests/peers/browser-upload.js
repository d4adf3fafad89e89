// Uploads files on the patient portal's upload page with headless Chromium
// and reports what the page listed (its entries sorted, as the uploads
// answer in any order; a refused one, marked red, as "DANGER " + its text)
// and whether the bar turned red, one "NAME value" line each:
//   node browser-upload.js <base URL> <login name> <password> <file>...
// Never part of the product; the portal's process test runs it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password, ...files] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message.split('\n')[0]));
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.goto(base + '/patientaccess/patientupload');
    const menu = await page.locator('a.nav-link, a.dropdown-item').allTextContents();
    console.log('MENU ' + menu.map((t) => t.trim()).filter((t) => t).join('|'));
    await page.setInputFiles('#fileupload', files);
    await page.waitForFunction((n) => document.querySelectorAll('#files p').length >= n, files.length, {
      timeout: 30000,
    });
    const listed = await page.$$eval('#files p', (entries) =>
      entries.map((p) => (p.classList.contains('text-danger') ? 'DANGER ' : '') + p.textContent.trim()),
    );
    console.log('LISTED ' + listed.sort().join('|'));
    const bar = await page.getAttribute('#progress .progress-bar', 'class');
    console.log('BAR ' + (bar.split(/\s+/).includes('bg-danger') ? 'danger' : 'plain'));
    console.log('SCRIPT_ERRORS ' + errors.length + (errors.length ? ' ' + errors.join(' | ') : ''));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
