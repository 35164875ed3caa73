// Source scripts written the way public scripts for the LX custom-source protocol are
// written: a header comment, lx taken from globalThis, a "request" handler, an "inited" message.
import crypto from 'node:crypto';

const header = (name, version = '1.0.0', author = 'tester') =>
  `/**\n * @name ${name}\n * @version ${version}\n * @author ${author}\n * @description 浏览器测试脚本\n */\n`;

const allSources = `{
    kw: { name: '酷我音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
    kg: { name: '酷狗音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
    tx: { name: 'QQ音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
    wy: { name: '网易云音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
  }`;

// Registers and sends "inited" synchronously, answers a promise.
export function syncScript(fake) {
  return `${header('同步测试源', '2.0.1')}const { EVENT_NAMES, on, send } = globalThis.lx;
on(EVENT_NAMES.request, ({ source, action, info }) => {
  if (action !== 'musicUrl') return Promise.reject(new Error('action not supported'));
  return Promise.resolve('${fake}/audio/song.mp3');
});
send(EVENT_NAMES.inited, { status: true, openDevTools: false, sources: ${allSources} });
`;
}

// Registers at once, asks a server through lx.request with the headers real platforms want,
// and sends "inited" from the request's callback.
export function requestScript(fake) {
  return `${header('请求测试源', '1.2.0')}const { EVENT_NAMES, on, send, request } = globalThis.lx;
const httpRequest = (url, options) => new Promise((resolve, reject) => {
  request(url, options, (err, resp) => (err ? reject(err) : resolve(resp)));
});
on(EVENT_NAMES.request, async ({ source, info }) => {
  const resp = await httpRequest('${fake}/echo?set=X-Token:t-42', {
    method: 'POST',
    timeout: 10000,
    headers: {
      Referer: 'https://y.qq.com/portal/player.html',
      Cookie: 'uin=o0042; qm_keyst=Q_H_L_secret',
      'User-Agent': 'lx-music-desktop/2.0.0',
      'X-Request-Key': 'yorvi-' + info.type,
    },
    form: { songmid: info.musicInfo.songmid, quality: info.type },
  });
  const h = resp.body.headers;
  if (resp.statusCode !== 200 || resp.headers['x-token'] !== 't-42') throw new Error('bad reply');
  if (h.referer !== 'https://y.qq.com/portal/player.html' || h.cookie !== 'uin=o0042; qm_keyst=Q_H_L_secret') {
    throw new Error('headers were not sent');
  }
  if (resp.body.body !== 'songmid=' + info.musicInfo.songmid + '&quality=' + info.type) throw new Error('form lost');
  return { url: '${fake}/audio/song.mp3' };
});
request('${fake}/echo', { headers: { Referer: 'https://www.kuwo.cn/' } }, (err, resp, body) => {
  if (err || !body || body.method !== 'GET') return;
  send(EVENT_NAMES.inited, { status: true, sources: { kw: { actions: ['musicUrl'], qualitys: ['128k', '320k'] } } });
});
`;
}

// Refuses some platforms with a rejected promise.
export function rejectingScript(fake) {
  return `${header('部分拒绝源')}const { EVENT_NAMES, on, send } = globalThis.lx;
on(EVENT_NAMES.request, ({ source }) =>
  source === 'kw' ? Promise.reject(new Error('kw not supported')) : Promise.resolve('${fake}/audio/song.mp3'));
send(EVENT_NAMES.inited, { sources: ${allSources} });
`;
}

// Throws synchronously for platforms it does not know.
export function throwingScript(fake) {
  return `${header('未知源抛错')}const { on } = globalThis.lx;
on('request', ({ source }) => {
  if (source !== 'kw') throw new Error('unknown source ' + source);
  return '${fake}/audio/song.mp3';
});
`;
}

// Checks md5, Base64 round trips and AES-ECB with a text key and an empty vector against
// values computed here, and answers only when they all match.
export function cryptoScript(fake) {
  const key = '0CoJUm6Qyw8W8jud';
  const data = 'yorvi-downloader-aes-ecb-32bytes';
  const cipher = crypto.createCipheriv('aes-128-ecb', Buffer.from(key), null);
  cipher.setAutoPadding(false);
  const aesHex = Buffer.concat([cipher.update(Buffer.from(data)), cipher.final()]).toString('hex');
  const md5 = crypto.createHash('md5').update('晴天-231616').digest('hex');
  return `${header('加密测试源')}const { EVENT_NAMES, on, send, utils } = globalThis.lx;
const check = () => {
  const enc = utils.crypto.aesEncrypt(utils.buffer.from('${data}'), 'aes-128-ecb', '${key}', '');
  if (utils.buffer.bufToString(enc, 'hex') !== '${aesHex}') throw new Error('aes');
  if (utils.crypto.md5('晴天-231616') !== '${md5}') throw new Error('md5');
  const b64 = utils.buffer.bufToString(utils.buffer.from('我们的纪念 ♪'), 'base64');
  if (utils.buffer.bufToString(utils.buffer.from(b64, 'base64'), 'utf8') !== '我们的纪念 ♪') throw new Error('base64');
  if (utils.crypto.randomBytes(16).length !== 16) throw new Error('random');
  try { utils.crypto.rsaEncrypt('x', 'key'); throw new Error('rsa'); } catch (e) { if (e.message === 'rsa') throw e; }
};
on(EVENT_NAMES.request, async () => {
  check();
  return '${fake}/audio/song.mp3';
});
send(EVENT_NAMES.inited, { sources: ${allSources} });
`;
}

export function refusingScript() {
  return `${header('拒绝初始化源')}lx.on('request', () => 'https://x.example/a.mp3');
lx.send('inited', { status: false, sources: {} });
`;
}

export function handlerlessScript() {
  return `${header('无处理器源')}lx.send(lx.EVENT_NAMES.inited, { sources: { kw: { actions: ['musicUrl'] } } });
`;
}

// Answers an HTML page for 320k and audio for 128k: only the probe can tell them apart.
export function htmlFirstScript(fake) {
  return `${header('探测测试源')}lx.on('request', ({ info }) => info.type === '128k' ? '${fake}/audio/song.mp3' : '${fake}/404');
lx.send('inited', { sources: ${allSources} });
`;
}

// Answers every song with a slowly served file, so a download stays running for a while.
export function slowScript(trickle, rate) {
  return `${header('慢速测试源')}lx.on('request', () => '${trickle}/trickle/song.mp3?rate=${rate}');
lx.send('inited', { sources: ${allSources} });
`;
}
