// Times as the backend stores them: RFC 3339 in UTC with "+00:00". PostgreSQL
// takes the years 0001 to 9999 only, so a time outside them has no text.

function inRange(date) {
  const ms = date.getTime();
  if (!Number.isFinite(ms)) return false;
  const year = date.getUTCFullYear();
  return year >= 1 && year <= 9999;
}

function pad(n, width = 2) {
  return String(n).padStart(width, '0');
}

// RFC 3339 with "+00:00"; a fraction of the second only when there is one.
// Null for an invalid date or one outside the years 0001–9999.
export function rfc3339(date) {
  if (!(date instanceof Date) || !inRange(date)) return null;
  const base =
    `${pad(date.getUTCFullYear(), 4)}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())}` +
    `T${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}:${pad(date.getUTCSeconds())}`;
  const ms = date.getUTCMilliseconds();
  return ms === 0 ? `${base}+00:00` : `${base}.${pad(ms, 3)}+00:00`;
}

// Seconds since the epoch to RFC 3339 without a fraction; null when the
// value is no number or lies outside the years 0001–9999.
export function rfc3339FromSeconds(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return null;
  const ms = Math.trunc(seconds) * 1000;
  if (Math.abs(ms) > 8.64e15) return null;
  return rfc3339(new Date(ms));
}
