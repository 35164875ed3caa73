import { describe, expect, it } from 'vitest';
import { aesEncrypt, bufToString, from, md5, randomBytes, rsaEncrypt } from './bytes';

const hex = (b: Uint8Array) => bufToString(b, 'hex');

describe('buffer.from and bufToString', () => {
  it.each([
    ['abc', 'utf8', '616263'],
    ['abc', undefined, '616263'],
    ['中', 'UTF-8', 'e4b8ad'],
    ['YWJj', 'base64', '616263'],
    ['YWJj', 'BASE64', '616263'],
    ['0aFf', 'hex', '0aff'],
    ['0aF', 'hex', '0a'], // trailing odd character dropped
    ['zz10', 'hex', '0010'], // a pair that is not hexadecimal is 0
    ['1z', 'hex', '00'],
  ])('text %j as %s', (data, enc, want) => {
    expect(hex(from(data, enc))).toBe(want);
  });

  it('fails on text that is not Base64', () => {
    expect(() => from('@@@', 'base64')).toThrow();
  });

  it('takes byte arrays, raw buffers, views and number lists', () => {
    const u8 = new Uint8Array([1, 2, 3]);
    expect(from(u8)).toBe(u8);
    expect(hex(from(u8.buffer))).toBe('010203');
    expect(hex(from([255, 256, 1]))).toBe('ff0001');
    const big = new Uint8Array([9, 8, 7, 6, 5]);
    expect(hex(from(new DataView(big.buffer, 1, 3)))).toBe('080706');
    expect(hex(from(new Uint16Array([0x0102])))).toBe('0201');
    expect(hex(from({ buffer: big.buffer, byteOffset: 3, byteLength: 2 }))).toBe('0605');
    expect(hex(from(12))).toBe('3132');
  });

  it.each([
    ['hex', '616263'],
    ['base64', 'YWJj'],
    ['utf8', 'abc'],
    [undefined, 'abc'],
  ])('bufToString of "abc" as %s', (enc, want) => {
    expect(bufToString('abc', enc)).toBe(want);
  });

  it('round-trips text through base64 and hex', () => {
    const s = '晴天 – Jay ♪';
    expect(bufToString(from(bufToString(s, 'base64'), 'base64'))).toBe(s);
    expect(bufToString(from(bufToString(s, 'hex'), 'hex'))).toBe(s);
  });
});

describe('crypto', () => {
  it.each([
    ['', 'd41d8cd98f00b204e9800998ecf8427e'],
    ['abc', '900150983cd24fb0d6963f7d28e17f72'],
    ['message digest', 'f96b697d7cb7938d525a2f31aaf161d0'],
  ])('md5(%j)', (s, want) => {
    expect(md5(s)).toBe(want);
    expect(md5(from(s))).toBe(want);
  });

  it('md5 of text hashes its UTF-8 bytes', () => {
    expect(md5('中文')).toBe(md5(new Uint8Array([0xe4, 0xb8, 0xad, 0xe6, 0x96, 0x87])));
  });

  // FIPS-197 appendix C, and SP 800-38A F.1.1 and F.2.
  const PT = '00112233445566778899aabbccddeeff';
  const KEY = '000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f';
  it.each([
    ['aes-128-ecb', KEY.slice(0, 32), PT, '69c4e0d86a7b0430d8cdb78070b4c55a'],
    ['aes-192-ecb', KEY.slice(0, 48), PT, 'dda97ca4864cdfe06eaf70a0ec0d7191'],
    ['aes-256-ecb', KEY, PT, '8ea2b7ca516745bfeafc49904b496089'],
    ['AES-128-ECB', '2b7e151628aed2a6abf7158809cf4f3c', '6bc1bee22e409f96e93d7e117393172a', '3ad77bb40d7a3660a89ecaf32466ef97'],
  ])('%s test vector', (mode, key, pt, ct) => {
    const out = aesEncrypt(from(pt, 'hex'), mode, from(key, 'hex'), from('ffffffffffffffffffffffffffffffff', 'hex'));
    expect(hex(out)).toBe(ct);
  });

  const CBC_PT = '6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51';
  const IV = '000102030405060708090a0b0c0d0e0f';
  it.each([
    ['aes-128-cbc', '2b7e151628aed2a6abf7158809cf4f3c', '7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2'],
    ['aes-192-cbc', '8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b', '4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a'],
    ['aes-256-cbc', '603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4', 'f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d'],
    [undefined, '2b7e151628aed2a6abf7158809cf4f3c', '7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2'],
  ])('%s test vector', (mode, key, ct) => {
    expect(hex(aesEncrypt(from(CBC_PT, 'hex'), mode, from(key, 'hex'), from(IV, 'hex')))).toBe(ct);
  });

  // Data that is not a whole number of blocks is padded with PKCS#7. References from OpenSSL,
  // e.g. printf 'hello world' | openssl enc -aes-128-ecb -K <key hex> | xxd -p
  // (-aes-128-cbc / -aes-256-cbc with -iv <iv hex> for the CBC rows).
  it.each([
    [
      'aes-128-cbc',
      '{"ids":"[1]","br":320000}',
      from('0CoJUm6Qyw8W8jud'),
      from('0102030405060708'),
      '41ad3a32fffe816acc6e3515611b3660a444fefdb43f3555a156c76bf76e1236',
    ],
    ['aes-128-ecb', 'hello world', from('e82ckenh8dichen8'), undefined, '5aa3f15581585a4011834699fd2472e7'],
    [
      'aes-128-ecb',
      '0123456789abcdefX',
      from('e82ckenh8dichen8'),
      undefined,
      '12ad99c476f307b9afa42686d88fa74fff9bbf870fd1bd88fed2cca8de746da4',
    ],
    [
      'aes-256-cbc',
      'hello world',
      from('603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4', 'hex'),
      from(IV, 'hex'),
      '8c23f752c1b8607c531afb014b3e5f1b',
    ],
  ])('%s pads %j with PKCS#7 as OpenSSL does', (mode, text, key, iv, ct) => {
    expect(hex(aesEncrypt(from(text), mode, key, iv))).toBe(ct);
  });

  it('CBC without a vector uses zeros, ECB with a text key ignores the vector', () => {
    const data = from('0123456789abcdef');
    expect(hex(aesEncrypt(data, 'aes-128-cbc', 'k'.repeat(16)))).toBe(
      hex(aesEncrypt(data, 'aes-128-ecb', 'k'.repeat(16), '')),
    );
    expect(aesEncrypt(from('x'.repeat(48)), 'aes-128-ecb', '1234567890123456', '').length).toBe(48);
  });

  it('randomBytes and rsaEncrypt', () => {
    expect(randomBytes(70000).length).toBe(70000);
    expect(randomBytes(16)).not.toEqual(randomBytes(16));
    expect(() => rsaEncrypt()).toThrow('当前运行环境不支持 utils.crypto.rsaEncrypt');
  });
});
