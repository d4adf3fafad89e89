// Walks the RIS worklist calendar in headless Chromium and reports, one
// "NAME value" line each, what the pages showed and did:
//   node browser-ris-calendar.js <base URL> <login name> <password> <shown day> <booking day> <family name>
// Days are day serials. The walk:
//   the week and the month of the shown day, then the station box on CT1,
//   the physician box on Wilson^James, the station box on all, the
//   physician box on all and the station box on CT1 again; every view
//   reports its URL and its appointment boxes:
//     VIEW <label> <path>
//     BOX <label> <day> <start> <end> <patient>   (week: the day of the
//       column and the times, in minutes to the nearest five, that the
//       slots put at the box's top and bottom edges)
//     BOX <label> <cell title> <box text>          (month: the day cell)
//   then two bookings on the booking day from that view: the 09:30 slot
//   books a complete worklist item, the 11:00 slot a step under the
//   requested procedure found on the choice page; each reports
//     <label>SEARCH <path of the patient search>
//     <label>CHOICE <the choice page's heading>
//     <label>FIELD <field id> <value>   (the form as it opened)
//     <label>ERROR <the error box's text after saving, or <none>>
//   and its calendar view after saving (labels book1 and book2); then
//     DIALOGS <how many dialogs opened>
//   A failed step ends the walk with "ERROR <message>" and exit status 1.
// Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password, shownDay, bookDay, family] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    page.setDefaultTimeout(20000);
    let dialogs = 0;
    page.on('dialog', async (dialog) => {
      dialogs++;
      await dialog.dismiss();
    });
    const path = () => page.url().substring(base.length);
    const navigating = async (action) => {
      await Promise.all([page.waitForNavigation(), action()]);
      await page.waitForLoadState('load');
    };
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await navigating(() => page.click('button[type=submit]'));

    const report = async (label) => {
      console.log('VIEW ' + label + ' ' + path());
      const boxes = await page.evaluate(() => {
        const lines = [];
        for (const link of document.querySelectorAll('a[href*="00400100_00400009="]')) {
          const box = link.querySelector('.longappoint, .shortappoint');
          if (!box) continue;
          const name = box.querySelector('.longappheader, .shortappointcontent');
          const patient = (name ? name.textContent : box.textContent).trim().replace(/\s+/g, ' ');
          const column = box.closest('.DayColumn');
          if (!column) {
            const cell = box.closest('.day');
            lines.push([cell ? cell.querySelector('.title').textContent.trim() : '<none>', patient]);
            continue;
          }
          // The slot links of the column give the minutes at a height:
          // the last slot beginning above it, and the share of its height.
          const slots = Array.from(column.querySelectorAll('a[href*="time="]')).map((slot) => {
            const query = new URL(slot.href).searchParams;
            const r = slot.querySelector('div').getBoundingClientRect();
            return { day: query.get('date'), time: Number(query.get('time')), top: r.top, height: r.height };
          });
          const minutesAt = (y) => {
            let at = slots[0];
            for (const slot of slots) if (slot.top <= y + 0.5 && slot.top >= at.top) at = slot;
            return Math.round((at.time + ((y - at.top) / at.height) * 10) / 5) * 5;
          };
          const r = box.getBoundingClientRect();
          lines.push([slots[0].day, minutesAt(r.top), minutesAt(r.bottom), patient]);
        }
        return lines;
      });
      for (const box of boxes) console.log('BOX ' + label + ' ' + box.join(' '));
    };
    const choose = async (select, value) => navigating(() => page.selectOption('select#' + select, value));

    await page.goto(base + '/ris/mwlcal/?calrange=week&caldate=' + shownDay);
    await report('week');
    await page.goto(base + '/ris/mwlcal/?calrange=month&caldate=' + shownDay);
    await report('month');
    await page.goto(base + '/ris/mwlcal/?calrange=week&caldate=' + shownDay);
    await choose('modality', 'CT1');
    await report('station');
    await choose('physician', 'Wilson^James');
    await report('both');
    await choose('modality', 'all');
    await report('physician');
    await choose('physician', 'all');
    await choose('modality', 'CT1');
    await report('none');

    const book = async (label, time, choice) => {
      const slot = page.locator('.DayColumn a[href^="addappointment?date=' + bookDay + '&time=' + time + '&"] div');
      await navigating(() => slot.click());
      console.log(label + 'SEARCH ' + path());
      await page.locator('[name="00100010.fn:1"]').fill(family);
      await navigating(() => page.locator('form[action="query"] [type=submit]').click());
      await navigating(() => page.locator('.detaillistblock .level0 a').first().click());
      console.log(label + 'CHOICE ' + (await page.locator('h2').first().innerText()).trim());
      await navigating(() => page.locator('a', { hasText: choice }).first().click());
      for (const id of ['00402004', '00400100_00400001', '00400100_00400010', '00400100_00080060',
                        '00400100_00400002', '00400100_00400003', '00400100_00400004', '00400100_00400005']) {
        const field = page.locator('[id="' + id + '"]');
        if ((await field.count()) > 0) console.log(label + 'FIELD ' + id + ' ' + (await field.inputValue()));
      }
      const description = page.locator('[id="00321060"]');
      if ((await description.count()) > 0) await description.fill('Chest CT');
      await page.locator('[id="00400100_00400006"]').fill('House^Greg');
      await page.locator('[id="00400100_00400007"]').fill('Thorax');
      await navigating(() => page.locator('form[name="risform"] [type=submit]').first().click());
      const error = page.locator('.alert-danger');
      console.log(label + 'ERROR ' + ((await error.count()) > 0 ? (await error.first().innerText()).trim() : '<none>'));
      await report(label);
    };
    await book('book1', 570, 'Add Complete Worklist Item');
    await book('book2', 660, 'Add appointment to this requested procedure');
    console.log('DIALOGS ' + dialogs);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
