// Edits a patient's family name through the PACS patient pages in headless
// Chromium and reports what the browser saw, one "NAME value" line each:
//   node browser-pacs-patient.js <base URL> <login> <password> <edit path> <family name> <save|cancel>
// FAMILY is the form's family name before the change, DIALOGS the
// alert/confirm dialogs any page opened, INJECTED the img elements with
// src "x" on the confirmation page, QUESTION the bold name of its
// question, URL the address after Save or Cancel.
// Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password, path, family, button] = process.argv.slice(2);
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
    await page.goto(base + path, { waitUntil: 'load' });
    const field = page.locator('input[name="00100010.fn:1"]').first();
    console.log('FAMILY ' + (await field.inputValue()));
    await field.fill(family);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                       page.locator('form[name=risform] button[type=submit]').first().click()]);
    const seen = await page.evaluate(() => ({
      injected: document.querySelectorAll('img[src="x"]').length,
      question: document.querySelector('.htmlformdescrow b') ?
          document.querySelector('.htmlformdescrow b').textContent : '<none>',
    }));
    console.log('INJECTED ' + seen.injected);
    console.log('QUESTION ' + seen.question);
    const name = button === 'cancel' ? 'Cancel' : 'Save';
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                       page.locator('button', { hasText: name }).first().click()]);
    console.log('URL ' + page.url());
    console.log('DIALOGS ' + dialogs);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
