// MPEG audio layer III frames in a file, as a listener's player walks them:
// how many there are and how long they play. An ID3v2 tag at the start is
// stepped over; anything that is not a frame header where one is due ends
// the walk (`trailing` says how many bytes were left).
const KBPS_V1 = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
const KBPS_V2 = [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160];
const HZ = [44100, 48000, 32000];

function frameAt(b, i) {
  if (i + 4 > b.length || b[i] !== 0xff || (b[i + 1] & 0xe0) !== 0xe0) return undefined;
  const version = (b[i + 1] >> 3) & 3;
  const layer = (b[i + 1] >> 1) & 3;
  const rateIndex = b[i + 2] >> 4;
  const hzIndex = (b[i + 2] >> 2) & 3;
  if (version === 1 || layer !== 1 || rateIndex === 0 || rateIndex === 15 || hzIndex === 3) return undefined;
  const hz = HZ[hzIndex] >> (version === 3 ? 0 : version === 2 ? 1 : 2);
  const padding = (b[i + 2] >> 1) & 1;
  const v1 = version === 3;
  const length = Math.floor((v1 ? 144000 * KBPS_V1[rateIndex] : 72000 * KBPS_V2[rateIndex]) / hz) + padding;
  return { length, samples: v1 ? 1152 : 576, hz };
}

export function walkFrames(buffer) {
  let i = 0;
  if (buffer.length >= 10 && buffer.toString('latin1', 0, 3) === 'ID3') {
    const size = ((buffer[6] & 0x7f) << 21) | ((buffer[7] & 0x7f) << 14) | ((buffer[8] & 0x7f) << 7) | (buffer[9] & 0x7f);
    i = 10 + size;
  }
  let frames = 0;
  let seconds = 0;
  for (;;) {
    const f = frameAt(buffer, i);
    if (!f || i + f.length > buffer.length) break;
    frames++;
    seconds += f.samples / f.hz;
    i += f.length;
  }
  return { frames, seconds, trailing: buffer.length - i };
}
