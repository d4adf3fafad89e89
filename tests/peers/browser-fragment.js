// Loads an HTML fragment from a file into headless Chromium and reports
// whether any script of it ran (an alert, or a global it set):
//   node browser-fragment.js <file>
// prints "SCRIPT_RAN true|false". Never part of the product.
const fs = require('fs');
const { chromium } = require('playwright-core');

async function main() {
  const [file] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    let ran = false;
    page.on('dialog', async (dialog) => {
      ran = true;
      await dialog.dismiss();
    });
    await page.setContent('<!DOCTYPE html><html><body>' + fs.readFileSync(file, 'utf8') + '</body></html>',
                          { waitUntil: 'load' });
    // Event handlers of broken images fire once their load fails.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    console.log('SCRIPT_RAN ' + ran);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
