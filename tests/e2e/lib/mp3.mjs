// The recorder's files as a listener's tools see them: the hour names, the
// frames of an MP3 file and what ffmpeg says decoding it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// One MPEG-1 layer III frame at 44.1 kHz, in seconds.
export const FRAME_S = 1152 / 44100;

// "2027-01-02 14h", as the recorder names the hour of a local time.
export function hourName(d) {
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}h`;
}
export const nextHour = (name) => {
  const [y, m, d, h] = name.match(/^(\d{4})-(\d\d)-(\d\d) (\d\d)h$/).slice(1).map(Number);
  return hourName(new Date(y, m - 1, d, h + 1));
};

// The frames of an MP3 file, walked header to header from its start (after
// an ID3v2 tag): a file that does not start at a frame, or holds anything
// but whole frames, fails.
export function frames(file) {
  const b = fs.readFileSync(file);
  const kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
  let at = 0;
  if (b.subarray(0, 3).toString('latin1') === 'ID3')
    at = 10 + ((b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9]);
  let n = 0;
  while (at < b.length) {
    assert.ok(at + 4 <= b.length && b[at] === 0xff && (b[at + 1] & 0xfe) === 0xfa && (b[at + 2] & 0x0c) === 0,
      `${path.basename(file)}: an MPEG-1 layer III frame at 44.1 kHz at byte ${at} of ${b.length}`);
    const rate = kbps[b[at + 2] >> 4];
    assert.ok(rate > 0, `${path.basename(file)}: a bitrate at byte ${at}`);
    at += Math.floor(144000 * rate / 44100) + ((b[at + 2] >> 1) & 1);
    n++;
  }
  assert.equal(at, b.length, `${path.basename(file)} ends after a whole frame`);
  return n;
}

// What ffmpeg says decoding the file: empty when it decodes clean. ffmpeg's
// reader looks at the frames after the first before it decodes, and complains
// of a file too short for that ("Invalid frame size (417): Could not seek to
// 417", a one-frame file) however whole its frames are: a file of fewer than
// MIN_DECODED frames (an hour's first or last moments) is judged by its frame
// walk alone.
export const MIN_DECODED = 4;
export function decodeErrors(file) {
  if (frames(file) < MIN_DECODED) return '';
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
  return `${r.stdout}${r.stderr}`.trim() || (r.status === 0 ? '' : `exit ${r.status}`);
}
