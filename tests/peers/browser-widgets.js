// Drives the widget test pages with headless Chromium and reports what the
// browser saw and posted, one "NAME value" line each:
//   node browser-widgets.js <base URL>
// Never part of the product; the web tests run it.
const { chromium } = require('playwright-core');

// The bytes of the uploaded file: 0..255 four times.
function fileBytes() {
  const bytes = Buffer.alloc(1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = i % 256;
  return bytes;
}

async function fillForm(page, base) {
  await page.goto(base + '/widgets/form');
  await page.fill('#one', 'typed');
  await page.fill('#pw', 'secret');
  await page.fill('#ta', 'two\nlines');
  await page.fill('[id="N.val"] >> nth=0', 'Doe*');
  await page.selectOption('[id="N.per"]', '80');
  await page.setInputFiles('#file', { name: 'bytes.bin', mimeType: 'application/octet-stream', buffer: fileBytes() });
}

async function main() {
  const [base] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();

    await fillForm(page, base);
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Send")')]);
    console.log('ECHO_PATH ' + new URL(page.url()).pathname);
    for (const line of (await page.innerText('body')).split('\n')) console.log('ECHO ' + line);

    await fillForm(page, base);
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Upload")')]);
    for (const line of (await page.innerText('body')).split('\n')) console.log('UPLOAD ' + line);

    await page.goto(base + '/widgets/xss');
    const hostile = '"><script>document.title=\'x\'</script>';
    console.log('TITLE ' + (await page.title()));
    const values = await page.evaluate(() => ({
      one: document.getElementById('one').value,
      selText: document.getElementById('sel').options[0].text,
      dl: document.getElementById('dl').value,
      dlOption: document.querySelector('datalist option').textContent,
      ta: document.getElementById('ta').value,
      pw: document.getElementById('pw').value,
      hidden: document.querySelector('input[name=hidden]').value,
      raw: document.querySelector('.rawtable td').textContent,
      db: document.querySelector('.dbtable td').textContent,
      scripts: document.scripts.length,
    }));
    for (const key of ['one', 'selText', 'dl', 'dlOption', 'ta', 'pw', 'hidden', 'raw', 'db'])
      console.log('LITERAL ' + key + ' ' + (values[key] === hostile ? 'yes' : 'no: ' + values[key]));
    console.log('SCRIPTS ' + values.scripts);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
