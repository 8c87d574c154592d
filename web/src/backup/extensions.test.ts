import { describe, expect, test } from 'vitest';
import { addExtension, availableSuggestions, listToSave, normalizeExtension, SUGGESTED_EXTENSIONS } from './extensions';

describe('normalizeExtension', () => {
  test.each([
    { entry: ' JPG ', want: '.jpg' },
    { entry: '.Png', want: '.png' },
    { entry: 'abcdefghijklmnopqrst', want: '.abcdefghijklmno' },
    { entry: '.abcdefghijklmnopqrs', want: '.abcdefghijklmno' },
    { entry: '.abcdefghijklmno', want: '.abcdefghijklmno' },
    { entry: '   ', want: null },
    { entry: '', want: null },
    { entry: '.', want: '.' },
    { entry: 'ÉPS', want: '.éps' },
    { entry: '😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀', want: '.' + '😀'.repeat(15) },
  ])('$entry -> $want', ({ entry, want }) => {
    expect(normalizeExtension(entry)).toBe(want);
  });
});

test.each([
  { name: 'dedupes after normalising, first kept', enabled: ['JPG', ' .png ', '.jpg', ''], want: ['.jpg', '.png'] },
  { name: 'keeps order', enabled: ['.nef', '.cr2', '.arw'], want: ['.nef', '.cr2', '.arw'] },
  { name: 'empty', enabled: [], want: [] },
])('listToSave: $name', ({ enabled, want }) => {
  expect(listToSave(enabled)).toEqual(want);
});

describe('availableSuggestions', () => {
  test('the 22 suggestions in order when nothing is enabled', () => {
    expect(availableSuggestions([])).toEqual([...SUGGESTED_EXTENSIONS]);
    expect(SUGGESTED_EXTENSIONS).toHaveLength(22);
    expect(SUGGESTED_EXTENSIONS.slice(0, 3)).toEqual(['.jpg', '.jpeg', '.png']);
    expect(SUGGESTED_EXTENSIONS.at(-1)).toBe('.eps');
  });
  test('enabled ones drop out, compared without case', () => {
    const left = availableSuggestions(['.JPG', '.png', '.pxn']);
    expect(left).not.toContain('.jpg');
    expect(left).not.toContain('.png');
    expect(left).toHaveLength(20);
    expect(left[0]).toBe('.jpeg');
  });
  test('none left', () => {
    expect(availableSuggestions([...SUGGESTED_EXTENSIONS])).toEqual([]);
  });
});

test.each([
  { name: 'appends normalised', enabled: ['.jpg'], typed: ' PXN ', want: ['.jpg', '.pxn'] },
  { name: 'already enabled', enabled: ['.jpg', '.pxn'], typed: '.PXN', want: ['.jpg', '.pxn'] },
  { name: 'blank', enabled: ['.jpg'], typed: '  ', want: ['.jpg'] },
])('addExtension: $name', ({ enabled, typed, want }) => {
  expect(addExtension(enabled, typed)).toEqual(want);
});
