// Screen control for the VoicePeak automation, run by the program as
//   osascript -l JavaScript screen.js <command> [arguments]
//
//   window <title>   the name, x, y, width and height of VoicePeak's window with that title,
//                    separated by tabs; nothing while no such window is shown
//   pixel <x> <y>    the colour at that screen point as "r g b", each 0..255
//   click <x> <y>    a left click at that screen point
//   dismiss          presses the default button of every dialog VoicePeak has open
//
// macOS must allow the program to control the computer (Accessibility permission).
ObjC.import('AppKit');
ObjC.import('CoreGraphics');

function voicepeak() {
  return Application('System Events').processes.byName('voicepeak');
}

function windowInfo(title) {
  const found = voicepeak().windows.whose({name: title})();
  if (found.length === 0) return '';
  const w = found[0], at = w.position(), size = w.size();
  return [w.name(), at[0], at[1], size[0], size[1]].join('\t');
}

function pixel(x, y) {
  const rect = $.CGRectMake(x, y, 1, 1);
  const image = $.CGWindowListCreateImage(rect, $.kCGWindowListOptionOnScreenOnly, $.kCGNullWindowID,
                                          $.kCGWindowImageDefault);
  const rep = $.NSBitmapImageRep.alloc.initWithCGImage(image);
  const c = rep.colorAtXY(0, 0).colorUsingColorSpace($.NSColorSpace.sRGBColorSpace);
  return [c.redComponent, c.greenComponent, c.blueComponent].map(v => Math.round(v * 255)).join(' ');
}

function click(x, y) {
  const at = $.CGPointMake(x, y);
  for (const type of [$.kCGEventLeftMouseDown, $.kCGEventLeftMouseUp]) {
    $.CGEventPost($.kCGHIDEventTap, $.CGEventCreateMouseEvent(null, type, at, $.kCGMouseButtonLeft));
    delay(0.05);
  }
  return '';
}

function dismiss() {
  for (const w of voicepeak().windows()) {
    let role = '';
    try { role = w.subrole(); } catch (e) { continue; }
    if (role !== 'AXDialog' && role !== 'AXSystemDialog') continue;
    const buttons = w.buttons();
    const ok = buttons.find(b => ['OK', '閉じる', 'Close'].includes(b.name())) || buttons[buttons.length - 1];
    if (ok) ok.click();
  }
  return '';
}

function run(argv) {
  switch (argv[0]) {
    case 'window': return windowInfo(argv[1]);
    case 'pixel': return pixel(Number(argv[1]), Number(argv[2]));
    case 'click': return click(Number(argv[1]), Number(argv[2]));
    case 'dismiss': return dismiss();
  }
  throw new Error('unknown command: ' + argv[0]);
}
