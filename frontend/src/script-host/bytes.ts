// Byte helpers offered to source scripts as lx.utils.buffer, and the crypto helpers built on
// them. Scripts written for this protocol pass text, byte arrays, raw buffers, typed-array
// views or plain number lists interchangeably; every helper turns its input into bytes the
// same way.

import CryptoJS from 'crypto-js/core';
import 'crypto-js/cipher-core';
import 'crypto-js/aes';
import 'crypto-js/md5';
import 'crypto-js/mode-ecb';
import 'crypto-js/pad-nopadding';

const utf8Encoder = new TextEncoder();

function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text); // throws on text that is not Base64
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    bin += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(bin);
}

function hexToBytes(text: string): Uint8Array {
  const out = new Uint8Array(text.length >> 1); // a trailing odd character is dropped
  for (let i = 0; i < out.length; i++) {
    const pair = text.slice(2 * i, 2 * i + 2);
    out[i] = /^[0-9a-fA-F]{2}$/.test(pair) ? parseInt(pair, 16) : 0;
  }
  return out;
}

function bytesToHex(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += b.toString(16).padStart(2, '0');
  return s;
}

export function from(data: unknown, encoding: unknown = 'utf8'): Uint8Array {
  if (typeof data === 'string') {
    const enc = String(encoding ?? 'utf8').toLowerCase();
    if (enc === 'base64') return base64ToBytes(data);
    if (enc === 'hex') return hexToBytes(data);
    return utf8Encoder.encode(data);
  }
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (Array.isArray(data)) return Uint8Array.from(data, (v) => Number(v));
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  const carrier = data as { buffer?: unknown; byteOffset?: unknown; byteLength?: unknown } | null;
  if (carrier && typeof carrier === 'object' && carrier.buffer instanceof ArrayBuffer) {
    const offset = Number(carrier.byteOffset) || 0;
    const length = carrier.byteLength === undefined ? carrier.buffer.byteLength - offset : Number(carrier.byteLength);
    return new Uint8Array(carrier.buffer, offset, length);
  }
  return utf8Encoder.encode(String(data));
}

export function bufToString(data: unknown, encoding: unknown = 'utf8'): string {
  const bytes = from(data);
  const enc = String(encoding ?? 'utf8').toLowerCase();
  if (enc === 'hex') return bytesToHex(bytes);
  if (enc === 'base64') return bytesToBase64(bytes);
  return new TextDecoder('utf-8').decode(bytes);
}

type WordArray = CryptoJS.lib.WordArray;

function toWords(bytes: Uint8Array): WordArray {
  const words: number[] = [];
  for (let i = 0; i < bytes.length; i++) {
    words[i >>> 2] = (words[i >>> 2] ?? 0) | (bytes[i] << (24 - (i % 4) * 8));
  }
  return CryptoJS.lib.WordArray.create(words, bytes.length);
}

function fromWords(w: WordArray): Uint8Array {
  const out = new Uint8Array(w.sigBytes);
  for (let i = 0; i < w.sigBytes; i++) out[i] = (w.words[i >>> 2] >>> (24 - (i % 4) * 8)) & 0xff;
  return out;
}

export function md5(data: unknown): string {
  return CryptoJS.MD5(toWords(from(data))).toString(CryptoJS.enc.Hex);
}

export function randomBytes(count: unknown): Uint8Array {
  const n = Math.max(0, Math.floor(Number(count)) || 0);
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
  return out;
}

// AES, ECB when the mode names it, CBC otherwise. The key's length picks AES-128, -192 or
// -256. Whole blocks are encrypted without padding; data of any other length gets PKCS#7
// padding, as the runtime community scripts are written for does (unpadded output of such
// data would have no decryption at all).
export function aesEncrypt(data: unknown, mode: unknown, key: unknown, iv?: unknown): Uint8Array {
  const modeText = mode === undefined || mode === null || mode === '' ? 'aes-128-cbc' : String(mode);
  const ecb = /ecb/i.test(modeText);
  const plain = from(data);
  const cfg: Record<string, unknown> = {
    mode: ecb ? CryptoJS.mode.ECB : CryptoJS.mode.CBC,
    padding: plain.length % 16 === 0 ? CryptoJS.pad.NoPadding : CryptoJS.pad.Pkcs7,
  };
  if (!ecb) cfg.iv = toWords(iv === undefined || iv === null ? new Uint8Array(0) : from(iv));
  const out = CryptoJS.AES.encrypt(toWords(plain), toWords(from(key)), cfg);
  return fromWords(out.ciphertext);
}

export function rsaEncrypt(): never {
  throw new Error('当前运行环境不支持 utils.crypto.rsaEncrypt');
}
