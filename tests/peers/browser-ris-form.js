// Opens a RIS form page written by a test (a file: URL) in headless
// Chromium and reports, one "NAME value" line each, the dialogs that
// opened, the images the posted value would have injected, the first form field's value and the
// error box's text:
//   node browser-ris-form.js <URL>
// Never part of the product; the RIS page tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [url] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    let dialogs = 0;
    page.on('dialog', async (dialog) => {
      dialogs++;
      await dialog.dismiss();
    });
    // After the load event every image has loaded or failed, so an
    // injected handler would have run.
    await page.goto(url, { waitUntil: 'load' });
    const seen = await page.evaluate(() => ({
      injected: document.querySelectorAll('img[src="x"]').length,
      field: document.getElementById('00080050') ? document.getElementById('00080050').value : '<none>',
      error: document.querySelector('.alert-danger') ? document.querySelector('.alert-danger').textContent.trim() : '<none>',
    }));
    console.log('DIALOGS ' + dialogs);
    console.log('INJECTED ' + seen.injected);
    console.log('FIELD ' + seen.field);
    console.log('ERROR ' + seen.error);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
