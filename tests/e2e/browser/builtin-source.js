/**
 * @name OrvathSVIP音源
 * @version 1.3.0
 * @author SVIP
 * @description 测试用内置音源：返回假平台上的音频
 */
// Stands in for the shipped script in browser tests: answers every song with the fake
// platforms' audio file.
const { EVENT_NAMES, on, send } = globalThis.lx;
on(EVENT_NAMES.request, ({ action }) => {
  if (action !== 'musicUrl') return Promise.reject(new Error('unsupported action'));
  return Promise.resolve('http://198.51.100.2/audio/song.mp3');
});
send(EVENT_NAMES.inited, {
  status: true,
  openDevTools: false,
  sources: {
    kw: { name: '酷我音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
    kg: { name: '酷狗音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
    tx: { name: 'QQ音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
    wy: { name: '网易云音乐', type: 'music', actions: ['musicUrl'], qualitys: ['128k', '320k', 'flac'] },
  },
});
