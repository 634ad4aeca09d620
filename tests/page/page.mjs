// Drives the studio page in Debian's Chromium. Usage:
//   node page.mjs <studio address> <artefact folder> refusal
//   node page.mjs <studio address> <artefact folder> main <start picture>
// Exits with 0 when every step did what a user expects; prints what failed otherwise.
import {chromium} from 'playwright-core';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const [url, shots, mode, picture] = process.argv.slice(2);
fs.mkdirSync(shots, {recursive: true});

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
});
const context = await browser.newContext({viewport: {width: 1280, height: 800}});
const page = await context.newPage();
const problems = [];
// Refusals the test provokes are answered 4xx; the browser also logs each as a console error.
const expectedRefusals = mode === 'refusal' ? ['/api/char/build'] : ['/api/voicevox/speakers'];
page.on('console', (m) => {
  if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
});
page.on('response', (r) => {
  if (r.status() >= 400 && !expectedRefusals.some((p) => r.url().includes(p))) problems.push(`answer ${r.status()}: ${r.url()}`);
});
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
page.on('request', (r) => { if (!r.url().startsWith(url)) problems.push(`outside request: ${r.url()}`); });

function check(ok, what) {
  if (!ok) throw new Error(what);
}

// Both widths of the current screen; the narrow one never scrolls sideways.
async function shoot(name) {
  await page.screenshot({path: path.join(shots, `${name}-1280.png`)});
  await page.setViewportSize({width: 400, height: 800});
  await page.screenshot({path: path.join(shots, `${name}-400.png`), fullPage: true});
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  await page.setViewportSize({width: 1280, height: 800});
  check(wide <= 400, `${name}: the page is ${wide} px wide at 400 px`);
}

// What axe-core finds wrong on the screen as it stands.
async function axeViolations() {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`));
  return found;
}

// Every control of the page as the accessibility tree shows it has a name, and axe-core finds
// nothing wrong at either width.
async function accessible(screen) {
  for (const width of [1280, 400]) {
    await page.setViewportSize({width, height: 800});
    const found = await axeViolations();
    check(found.length === 0, `${screen} at ${width} px, axe-core: ${found.join('; ')}`);
  }
  await page.setViewportSize({width: 1280, height: 800});
  const cdp = await context.newCDPSession(page);
  const {nodes} = await cdp.send('Accessibility.getFullAXTree');
  const roles = new Set(['button', 'textbox', 'combobox', 'checkbox', 'slider', 'link', 'tab', 'spinbutton']);
  for (const n of nodes) {
    if (n.ignored || !roles.has(n.role?.value)) continue;
    const name = (n.name?.value || '').trim();
    check(name.length > 0, `${screen}: a ${n.role.value} without a name`);
  }
  await cdp.detach();
}

// Clicks a control that starts a job; waits for that job (the newest) to reach one of the states.
async function runJob(control, states, minutes = 6) {
  const ids = await page.locator('#jobs li.job').evaluateAll((l) => l.map((e) => e.dataset.id));
  await control.click();
  const newest = page.locator('#jobs li.job').first();
  await page.waitForFunction((old) => {
    const li = document.querySelector('#jobs li.job');
    return li && !old.includes(li.dataset.id);
  }, ids, {timeout: 30000});
  const id = await newest.getAttribute('data-id');
  const job = page.locator(`#jobs li.job[data-id="${id}"]`);
  await job.locator('.state', {hasText: new RegExp(states.join('|'))}).waitFor({timeout: minutes * 60000});
  return {id, job, state: (await job.locator('.state').textContent()).trim()};
}

try {
  // Opened as the launcher opens it: with the studio's secret, which becomes the page's cookie
  // and leaves the address.
  await page.goto(url + '/?key=' + (process.env.PELMORA_KEY || ''));
  check(!page.url().includes('key='), `the secret stayed in the address: ${page.url()}`);
  await page.locator('#chars-title').waitFor();
  if (mode === 'refusal') {
    // A character, then a build while Codex is missing: the page says why.
    await page.evaluate(async () => {
      await fetch('/api/char/upload', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({name: 'ためし', data: 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC', filename: 'a.png'})});
    });
    await page.goto(url + '/#/char/' + encodeURIComponent('ためし') + '/parts');
    await page.locator('#build-needs', {hasText: 'Codex が見つからない'}).waitFor({timeout: 10000});
    check(await page.locator('#build-start').isDisabled(), 'the build can be started without Codex');
    // The refusal still stands behind the disabled button.
    const refused = await page.evaluate(() => fetch('/api/char/build', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({name: 'ためし'})}).then(async (r) => [r.status, (await r.json()).error]));
    check(refused[0] === 400 && refused[1].includes('Codex が見つからない'), `the build without Codex: ${refused}`);
    // The header's missing tool tells how to get it, from the keyboard too.
    await page.locator('#tools button', {hasText: 'Codex'}).focus();
    await page.keyboard.press('Enter');
    await page.locator('#tool-help-codex_found', {hasText: 'npm install -g @openai/codex'}).waitFor({state: 'visible', timeout: 5000});
    await shoot('refusal');
    await accessible('a missing tool');
    await page.keyboard.press('Escape');
  } else if (mode === 'dialogue') {
    // A second character joins a voice: the speaker column appears and each line takes its
    // speaker; the voice is listed with both; its video form shows the stage, where the right
    // character is dragged along; the video is made on that stage.
    await page.goto(url + '/#/char/' + encodeURIComponent('ミク') + '/voices');
    await page.locator('#partner-char option[value="リン"]').waitFor({state: 'attached', timeout: 20000});
    check(await page.locator('#lines .speaker-col:not([hidden])').count() === 0, 'a speaker column without a partner');
    await page.locator('#partner-char').selectOption('リン');
    await page.locator('#lines td.speaker-col:not([hidden])').first().waitFor({timeout: 10000});
    await page.locator('#partner-speaker option').first().waitFor({state: 'attached', timeout: 30000});
    await page.locator('#partner-speaker').selectOption('ずんだもん');
    await page.locator('#lines input[type=text]').first().fill('こんにちは、リンさん。');
    while (await page.locator('#lines tr').count() > 1) await page.locator('#lines tr button').last().click();
    await page.locator('#line-add').click();
    await page.locator('#lines input[type=text]').nth(1).fill('こんにちは、ミクさん。');
    await page.locator('#lines select[aria-label=話者]').nth(1).selectOption('1');
    await page.locator('#line-add').click();
    await page.locator('#lines input[type=text]').nth(2).fill('きょうは いい天気ですね。');
    await page.locator('#voice-title-input').fill('会話');
    const script = await page.locator('#script-preview').textContent();
    check(script.includes('# 話者 リン: キャラ=… 声=VOICEVOX/ずんだもん') && script.includes('\nリン: こんにちは、ミクさん。'),
      `the dialogue's script preview: ${script}`);
    await shoot('dialogue-lines');
    await accessible('dialogue lines');
    check((await runJob(page.locator('#voice-start'), ['できた', '失敗'])).state === 'できた', 'the dialogue voice failed');
    const first = page.locator('#voices li.voice').first();
    await first.locator('li', {hasText: 'リン：こんにちは、ミクさん。'}).waitFor({timeout: 20000});
    await first.locator('button', {hasText: 'この声で動画を作る'}).click();
    await page.locator('#video-stage:not([hidden])').waitFor({timeout: 10000});
    check(await page.locator('#video-background').isHidden(), 'a dialogue offered a transparent background');
    await page.locator('#stage-cast fieldset').nth(1).waitFor();
    await page.waitForTimeout(1500);  // the characters cut out and drawn
    const box = await page.locator('#stage-canvas').boundingBox();
    const before = Number(await page.locator('#stage-cast input[aria-label="リンの横の位置"]').inputValue());
    await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.6);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.6, {steps: 5});
    await page.mouse.up();
    const after = Number(await page.locator('#stage-cast input[aria-label="リンの横の位置"]').inputValue());
    check(after < before - 0.05, `dragging the character did not move it (${before} → ${after})`);
    await page.locator('#stage-colour').fill('#c8e0c0');
    await shoot('dialogue-stage');
    await accessible('dialogue stage');
    check((await runJob(page.locator('#video-start'), ['できた', '失敗'])).state === 'できた', 'the dialogue video failed');
    const video = page.locator('#videos video').first();
    await video.waitFor({timeout: 20000});
    const size = await video.evaluate((v) => new Promise((resolve) => {
      const done = () => resolve(`${v.videoWidth}x${v.videoHeight}`);
      if (v.readyState >= 1) return done();
      v.addEventListener('loadedmetadata', done);
      setTimeout(() => resolve('timed out'), 20000);
    }));
    check(size === '1920x1080', `the dialogue video's size: ${size}`);
    await shoot('dialogue-video');
  } else {
    await shoot('chars-empty');
    await accessible('characters');
    // A picture dropped anywhere opens the new-character dialog with it.
    await page.evaluate(async (png) => {
      const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], 'ドロップ.png', {type: 'image/png'}));
      document.querySelector('#chars-title').dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt}));
    }, 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC');
    await page.locator('#new-dialog[open] #new-file-name', {hasText: 'ドロップ.png'}).waitFor({timeout: 5000});
    check(await page.locator('#new-name').inputValue() === 'ドロップ', 'the dropped picture did not name the character');
    await page.keyboard.press('Escape');
    // A new character from a picture file.
    await page.locator('#new-char').click();
    await page.locator('#new-name').fill('ミク');
    await page.locator('#new-file').setInputFiles(picture);
    await page.locator('#new-file-name', {hasText: '選んだ絵'}).waitFor();
    await shoot('new-character');
    await accessible('new character');
    await page.locator('#new-create').click();
    await page.locator('#char-title', {hasText: 'ミク'}).waitFor();
    await page.locator('#plan', {hasText: 'Codex に'}).waitFor();
    await shoot('parts-before');
    await accessible('parts');

    // The build, with its progress bar moving and the time it has left shown.
    const values = new Set(), hints = new Set();
    const watch = setInterval(async () => {
      const v = await page.locator('#jobs li.job progress').first().getAttribute('value').catch(() => null);
      if (v !== null) values.add(v);
      const t = await page.locator('#jobs li.job .hint').first().textContent().catch(() => null);
      if (t) hints.add(t);
    }, 300);
    const build = await runJob(page.locator('#build-start'), ['できた', '失敗']);
    clearInterval(watch);
    check(build.state === 'できた', 'the build failed');
    check(values.size >= 2, `the build's progress bar did not move (${[...values]})`);
    await page.locator('#char-status', {hasText: '完成'}).waitFor({timeout: 20000});
    // The page says what comes next, and the gate's verdict came with the build's message.
    await page.locator('#next-step', {hasText: '声を作ります'}).waitFor({timeout: 10000});
    check(await page.locator('.toast', {hasText: '品質ゲート: 合格'}).count() === 1, 'no gate verdict after the build');
    await page.locator('#gate.ok', {hasText: '品質ゲート: 合格'}).locator('img').waitFor({timeout: 10000});
    await shoot('parts-built');
    // A redraw first says how many drawings it will spend; declined, nothing happens.
    await page.locator('#images input[value="前髪なし/前髪なし.png"]').check();
    const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }));
    await page.locator('#redo-start').click();
    const question = await asked;
    check(/選んだ 1 枚と、それをもとに描いた \d+ 枚を消して.*（\d+ 枚分/.test(question), `the redraw's question: ${question}`);
    check(await page.locator('#images input:checked').count() === 1 && (await page.locator('#char-status').textContent()) === '完成',
      'a declined redraw changed something');
    await page.locator('#images input[value="前髪なし/前髪なし.png"]').uncheck();

    // A voice with the engine stand-in, which the page first sees missing and then started: it
    // offers the engine's address, and takes the voices once the engine is there.
    let engineUp = false;
    await page.route('**/api/status', async (route) => {
      const answer = await route.fetch();
      const json = await answer.json();
      if (!engineUp) json.voicevox = false;
      await route.fulfill({response: answer, json});
    });
    await page.route('**/api/voicevox/speakers', (route) => (engineUp ? route.continue()
      : route.fulfill({status: 503, json: {error: 'VOICEVOX が見つからない・起動しない'}})));
    await page.reload();
    await page.locator('#tab-voices').click();
    await page.locator('#voice-needs a[href="https://voicevox.hiroshiba.jp/"]').waitFor({timeout: 10000});
    check(await page.locator('#voice-start').isDisabled(), 'a voice can be started without the engine');
    engineUp = true;
    await page.locator('#vv-speaker option').first().waitFor({state: 'attached', timeout: 30000});
    check(!(await page.locator('#voice-start').isDisabled()), 'the engine appeared but the voice button stayed off');
    await page.unroute('**/api/status');
    await page.unroute('**/api/voicevox/speakers');
    await page.locator('#lines input[type=text]').first().fill('こんにちは、きょうは いい天気です。');
    await page.locator('#lines select[aria-label=感情]').first().selectOption('喜び');
    check(await page.locator('#lines select[aria-label=強さ]').first().inputValue() === '60', 'an emotion chosen did not get a strength');
    await page.locator('#lines select[aria-label=強さ]').first().selectOption('60');
    await page.locator('#line-add').click();
    await page.locator('#lines input[type=text]').nth(1).fill('また あした。');
    await page.locator('#vv-speaker').selectOption('ずんだもん');
    await page.locator('#vv-style').selectOption('あまあま');
    await page.evaluate(() => document.querySelector('#build-variety').click());  // on the parts tab
    // What was typed and chosen survives a reload.
    await page.reload();
    await page.locator('#tab-voices').click();
    await page.locator('#lines input[type=text]').nth(1).waitFor();
    check(await page.locator('#lines input[type=text]').nth(1).inputValue() === 'また あした。', 'the typed lines were lost on reload');
    await page.locator('#vv-speaker option').first().waitFor({state: 'attached', timeout: 90000});
    await page.waitForFunction(() => document.querySelector('#vv-style').value === 'あまあま', null, {timeout: 10000})
      .catch(() => { throw new Error('the chosen voice was lost on reload'); });
    check(await page.locator('#build-variety').isChecked(), 'the build options were lost on reload');
    const script = await page.locator('#script-preview').textContent();
    check(script.includes('[喜び60] こんにちは'), `the script preview: ${script}`);
    check((await runJob(page.locator('#voice-start'), ['できた', '失敗'])).state === 'できた', 'the voice failed');
    await page.locator('#voices li.voice').first().waitFor();
    const title = await page.locator('#voices li.voice strong').first().textContent();
    check(/^台詞（\d+\/\d+ \d\d:\d\d）$/.test(title), `the voice's title: ${title}`);
    await page.waitForTimeout(500);
    await shoot('voices');
    await accessible('voices');

    check(await page.locator('#voices li.voice a', {hasText: '字幕を保存（SRT）'}).count() === 1, 'no SRT to save');

    // A video with a subtitle track, its cue previewed over the character; played to its end.
    await page.locator('#voices li.voice button', {hasText: 'この声で動画を作る'}).first().click();
    await page.locator('#panel-videos').waitFor();
    await page.locator('#video-subtitles label', {hasText: '切り替え式'}).click();
    await page.locator('#sub-preview:not([hidden])').waitFor();
    const cue = await page.locator('#sub-preview-cue').textContent();
    check(cue.includes('こんにちは'), `the subtitle preview: ${cue}`);
    // A short video may be done before the page's next look at its progress: the time left is
    // looked for while the build or the video ran.
    const watchVideo = setInterval(async () => {
      const t = await page.locator('#jobs li.job .hint').first().textContent().catch(() => null);
      if (t) hints.add(t);
    }, 250);
    check((await runJob(page.locator('#video-start'), ['できた', '失敗'])).state === 'できた', 'the video failed');
    clearInterval(watchVideo);
    check([...hints].some((t) => /残り約 \d+秒/.test(t)), `no time left shown while the build and the video were made: ${[...hints]}`);
    const video = page.locator('#videos video').first();
    await video.waitFor({timeout: 20000});
    // The browser reads the video's track: one cue for each of the two lines.
    const cues = await video.evaluate((v) => new Promise((resolve) => {
      const el = v.querySelector('track');
      if (!el) return resolve('no track element');
      el.track.mode = 'showing';
      const done = () => resolve(el.track.cues ? el.track.cues.length : 'no cues');
      if (el.readyState === 2) done();
      el.addEventListener('load', done);
      el.addEventListener('error', () => resolve('the track did not load'));
      setTimeout(() => resolve('timed out'), 10000);
    }));
    check(cues === 2, `the video's subtitle track: ${cues}`);
    const ended = await video.evaluate((v) => new Promise((resolve) => {
      v.muted = true;
      v.addEventListener('ended', () => resolve(true));
      v.addEventListener('error', () => resolve(`error ${v.error && v.error.code}`));
      v.play().catch((e) => resolve(String(e)));
      setTimeout(() => resolve('timed out'), 60000);
    }));
    check(ended === true, `the video did not play to its end: ${ended}`);
    // Each video says when it was made and how long it is, and can be saved.
    const about = await page.locator('#videos li .meta').first().textContent();
    check(/^\d+\/\d+ \d\d:\d\d・\d+秒$/.test(about), `the video's date and length: ${about}`);
    check(await page.locator('#videos li a[download]', {hasText: '保存する'}).count() === 1, 'no link to save the video');
    await shoot('videos');
    await accessible('videos');

    // A running job cancelled.
    const running = runJob(page.locator('#video-start'), ['取り消した', 'できた', '失敗'], 2);
    await page.locator('#jobs li.job button', {hasText: 'やめる'}).first().click({timeout: 30000});
    check((await running).state === '取り消した', 'the cancelled video did not end as cancelled');
    await page.locator('#jobs li.job').first().locator('summary').click();
    await shoot('jobs');
    // On a narrow screen the finished jobs fold away until asked for.
    await page.setViewportSize({width: 400, height: 800});
    check(!(await page.locator('#jobs li.done').first().isVisible()), 'finished jobs shown at 400 px');
    await page.locator('#jobs-all').click();
    check(await page.locator('#jobs li.done').first().isVisible(), 'finished jobs not shown when asked for');
    await page.locator('#jobs-all').click();
    await page.setViewportSize({width: 1280, height: 800});

    // The video to the Trash, after the user says so.
    page.once('dialog', (d) => d.accept());
    await page.locator('#videos li button', {hasText: 'ゴミ箱に入れる'}).first().click();
    await page.locator('#videos li.hint', {hasText: 'この声の動画はまだありません'}).waitFor({timeout: 10000});

    // A preview plays from its first fragments on, while the rest is still being made.
    await page.locator('#video-preview').click();
    await page.locator('#preview:not([hidden])').waitFor({timeout: 10000});
    const player = page.locator('#preview-player');
    await page.waitForFunction(() => {
      const v = document.querySelector('#preview-player');
      return v.dataset.playing && v.currentTime > 0.3;
    }, null, {timeout: 120000});
    const [first, playing] = await player.evaluate((v) => [Number(v.dataset.firstBytes), Number(v.dataset.playing)]);
    check(playing - first <= 2000, `the preview started ${playing - first} ms after its first fragments`);
    fs.writeFileSync(path.join(shots, 'preview-start.txt'), `the preview played ${playing - first} ms after its first fragments\n`);
    await shoot('preview');
    check(await page.locator('#videos li video').count() === 0, 'the preview was listed as a video');

    // A video with a transparent background, shown over a checkerboard.
    await page.locator('#video-background label', {hasText: '透明'}).click();
    await page.waitForFunction(() => !document.querySelector('#jobs li.job:not(.done)'), null, {timeout: 120000}).catch(() => {});
    check((await runJob(page.locator('#video-start'), ['できた', '失敗'])).state === 'できた', 'the transparent video failed');
    const clear = page.locator('#videos video.clear').first();
    await clear.waitFor({timeout: 20000});
    check((await clear.getAttribute('src')).includes('.webm'), 'the transparent video is not WebM');
    const loaded = await clear.evaluate((v) => new Promise((resolve) => {
      if (v.readyState >= 1) return resolve(true);
      v.addEventListener('loadedmetadata', () => resolve(true));
      v.addEventListener('error', () => resolve(`error ${v.error && v.error.code}`));
      setTimeout(() => resolve('timed out'), 20000);
    }));
    check(loaded === true, `the transparent video did not load: ${loaded}`);
    // It plays, and shows the character over the checkerboard.
    const played = await clear.evaluate((v) => new Promise((resolve) => {
      v.muted = true;
      v.addEventListener('timeupdate', () => {
        if (v.currentTime <= 0.5) return;
        v.pause();
        // The frame drawn as the page shows it: the figure opaque, around it nothing.
        const c = document.createElement('canvas');
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        const g = c.getContext('2d');
        g.drawImage(v, 0, 0);
        const px = g.getImageData(0, 0, c.width, c.height).data;
        let clearPx = 0, solid = 0;
        for (let i = 3; i < px.length; i += 4) clearPx += px[i] === 0, solid += px[i] === 255;
        const n = px.length / 4;
        resolve(clearPx > 0.1 * n && solid > 0.1 * n ? true : `transparent ${clearPx}, opaque ${solid} of ${n}`);
      });
      v.play().catch((e) => resolve(String(e)));
      setTimeout(() => resolve(`timed out at ${v.currentTime}`), 20000);
    }));
    check(played === true, `the transparent video did not play: ${played}`);
    await shoot('videos-clear');
    await page.locator('#video-background label', {hasText: '白'}).click();

    // Settings.
    await page.locator('#open-settings').click();
    await page.locator('#settings-dialog[open]').waitFor();
    // A message raised while a dialog is open shows above it and can be closed.
    await page.evaluate(() => import('/api.js').then((m) => m.toast('ためしのお知らせ')));
    await page.locator('.toast', {hasText: 'ためしのお知らせ'}).locator('button').click({timeout: 5000});
    check(await page.locator('.toast', {hasText: 'ためしのお知らせ'}).count() === 0, 'the message over the dialog did not close');
    await shoot('settings');
    await accessible('settings');
    await page.keyboard.press('Escape');
    await page.goto(url + '/#/');
    await page.locator('#chars li').first().waitFor();
    await shoot('chars');
  }
  check(problems.length === 0, problems.join('\n'));
  console.log(`page ${mode}: ok`);
  await browser.close();
  process.exit(0);
} catch (e) {
  await page.screenshot({path: path.join(shots, `failed-${mode}.png`)}).catch(() => {});
  console.log(`page ${mode}: ${e.message}\n${problems.join('\n')}`);
  await browser.close();
  process.exit(1);
}
