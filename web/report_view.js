// The pictures of a listening-test set: a run report (JSON Lines, --report)
// or a condition list (CSV, --condition-list) read into one entry per file,
// drawn as Q against the measured SNR for each talker and as the output
// levels of each condition, beside a table of the files that sorts by any
// column. A point of a picture opens its file's row; a row plays its file
// when the file itself was opened too.
//
// The reading, the series, the axes and the hit tests use no browser API
// (the tests run them under Node); show() builds the section in a page.
function talvernoReportViewModule() {
    'use strict';

    // A CSV text's records (RFC 4180: quoted fields may hold commas, quotes
    // doubled, line breaks).
    function csvRecords(text) {
        const records = [];
        let record = [];
        let field = '';
        let quoted = false;
        let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
        for (; i < text.length; i++) {
            const c = text[i];
            if (quoted) {
                if (c === '"' && text[i + 1] === '"') {
                    field += '"';
                    i++;
                } else if (c === '"') {
                    quoted = false;
                } else {
                    field += c;
                }
            } else if (c === '"') {
                quoted = true;
            } else if (c === ',') {
                record.push(field);
                field = '';
            } else if (c === '\n' || c === '\r') {
                if (c === '\r' && text[i + 1] === '\n') i++;
                record.push(field);
                records.push(record);
                record = [];
                field = '';
            } else {
                field += c;
            }
        }
        if (field !== '' || record.length > 0) {
            record.push(field);
            records.push(record);
        }
        return records.filter((r) => !(r.length === 1 && r[0] === ''));
    }

    const baseName = (p) => String(p).split(/[\\/]/).pop();
    const numberOrNull = (v) => {
        if (v === null || v === undefined || v === '') return null;
        const n = Number(v);
        return Number.isFinite(n) ? n : null;
    };

    // A record's condition as the condition list names it.
    function conditionOf(mode, q, snrTarget) {
        if (mode === 'R') return 'ref';
        if (snrTarget !== null) return `${mode}_SNR${snrTarget}`;
        return `${mode}_Q${q}`;
    }

    // One entry per file: the fields both forms have, by the report's names.
    function entry(f) {
        const mode = String(f.mode || '');
        const q = numberOrNull(f.q);
        const snrTarget = numberOrNull(f.snr_target_db);
        return {
            output: String(f.output || ''),
            name: baseName(f.output || ''),
            input: String(f.input || ''),
            talker: baseName(f.input || ''),
            condition: f.condition ? String(f.condition) : conditionOf(mode, q, snrTarget),
            code: f.code ? String(f.code) : '',
            mode,
            q,
            snrTarget,
            seed: numberOrNull(f.seed),
            snr: numberOrNull(f.snr_db),
            inputLevel: numberOrNull(f.input_level_dbov),
            outputLevel: numberOrNull(f.output_level_dbov),
            outputGain: numberOrNull(f.output_gain_db),
            clipped: numberOrNull(f.clipped),
            status: String(f.status || ''),
        };
    }

    // Reads a report (JSON Lines) or a condition list (CSV with a header that
    // names output and mode); throws an Error naming the file otherwise.
    // Entries come in test-plan order: by condition, each in the order the
    // file first names it, then by talker likewise.
    function parse(text, fileName) {
        const name = fileName || 'the file';
        const trimmed = text.replace(/^\ufeff/, '').trimStart();
        let entries;
        if (trimmed.startsWith('{')) {
            entries = [];
            const lines = trimmed.split(/\r?\n/);
            for (let i = 0; i < lines.length; i++) {
                if (lines[i].trim() === '') continue;
                let f;
                try {
                    f = JSON.parse(lines[i]);
                } catch (e) {
                    throw new Error(`${name}: line ${i + 1} is not JSON (a report has one JSON object a line)`);
                }
                entries.push(Object.assign(entry(f), { order: f.row || i + 1 }));
            }
        } else {
            const records = csvRecords(trimmed);
            const header = records.length > 0 ? records[0].map((h) => h.trim()) : [];
            if (!header.includes('output') || !header.includes('mode')) {
                throw new Error(`${name}: neither a report (JSON Lines) nor a condition list (CSV with output and mode columns)`);
            }
            entries = records.slice(1).map((r, i) => {
                const f = {};
                header.forEach((h, k) => { f[h] = r[k] === undefined ? '' : r[k]; });
                return Object.assign(entry(f), { order: i + 1 });
            });
        }
        return testPlanOrder(entries);
    }

    function testPlanOrder(entries) {
        const sorted = entries.slice().sort((a, b) => a.order - b.order);
        const conditions = new Map();
        const talkers = new Map();
        for (const e of sorted) {
            if (!conditions.has(e.condition)) conditions.set(e.condition, conditions.size);
            if (!talkers.has(e.talker)) talkers.set(e.talker, talkers.size);
        }
        return sorted.sort((a, b) => conditions.get(a.condition) - conditions.get(b.condition) ||
            talkers.get(a.talker) - talkers.get(b.talker) || a.order - b.order);
    }

    // The columns of the table: key, heading (with unit), and how a value shows.
    const COLUMNS = [
        { key: 'condition', title: 'Condition' },
        { key: 'talker', title: 'Talker' },
        { key: 'name', title: 'File' },
        { key: 'code', title: 'Code' },
        { key: 'mode', title: 'Mode' },
        { key: 'q', title: 'Q (dB)', digits: 2 },
        { key: 'snr', title: 'SNR (dB)', digits: 2 },
        { key: 'outputLevel', title: 'Level (dBov)', digits: 2 },
        { key: 'outputGain', title: 'Gain (dB)', digits: 2 },
        { key: 'clipped', title: 'Clipped', digits: 0 },
        { key: 'status', title: 'Status' },
    ];

    function cellText(e, column) {
        const v = e[column.key];
        if (v === null || v === undefined || v === '') return '';
        return column.digits === undefined ? String(v) : Number(v).toFixed(column.digits);
    }

    // Entries sorted by one column, numbers as numbers; missing values last
    // either way; ties keep the test-plan order.
    function sortBy(entries, key, ascending) {
        const sign = ascending ? 1 : -1;
        const missing = (v) => v === null || v === undefined || v === '';
        return entries.map((e, i) => [e, i]).sort(([a, i], [b, j]) => {
            const x = a[key];
            const y = b[key];
            if (missing(x) || missing(y)) return missing(x) - missing(y) || i - j;
            const c = typeof x === 'number' && typeof y === 'number' ? x - y
                : String(x).localeCompare(String(y), undefined, { numeric: true });
            return sign * c || i - j;
        }).map(([e]) => e);
    }

    // Tick values for an axis from lo to hi: steps of 1, 2 or 5 times a
    // power of ten, about `count` of them, within [lo, hi].
    function ticks(lo, hi, count) {
        if (!(hi > lo)) {
            return [lo];
        }
        const raw = (hi - lo) / Math.max(1, count);
        const power = Math.pow(10, Math.floor(Math.log10(raw)));
        const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
        const out = [];
        for (let k = Math.ceil(lo / step); k * step <= hi + step * 1e-9; k++) {
            out.push(Number((k * step).toPrecision(12)));
        }
        return out;
    }

    // A range with a margin, never empty.
    function span(values) {
        const finite = values.filter((v) => Number.isFinite(v));
        if (finite.length === 0) return [0, 1];
        let lo = Math.min(...finite);
        let hi = Math.max(...finite);
        if (hi - lo < 1) {
            lo -= 0.5;
            hi += 0.5;
        }
        const pad = (hi - lo) * 0.06;
        return [lo - pad, hi + pad];
    }

    const PLOT = { width: 900, height: 320, left: 70, right: 150, top: 20, bottom: 50 };
    const COLOURS = ['#0b5cad', '#c0392b', '#1e8449', '#7d3c98', '#b9770e', '#117a65', '#5d6d7e', '#a93226'];

    // The first picture: per talker, its files with a Q and a measured SNR,
    // x the Q and y the SNR, each point at its pixel; with the axes' ticks.
    function snrPicture(entries) {
        const files = entries.filter((e) => e.q !== null && e.snr !== null);
        const talkers = [...new Set(files.map((e) => e.talker))];
        const [x0, x1] = span(files.map((e) => e.q));
        const [y0, y1] = span(files.map((e) => e.snr));
        const px = (v) => PLOT.left + (v - x0) / (x1 - x0) * (PLOT.width - PLOT.left - PLOT.right);
        const py = (v) => PLOT.height - PLOT.bottom - (v - y0) / (y1 - y0) * (PLOT.height - PLOT.top - PLOT.bottom);
        return {
            xLabel: 'Q (dB)',
            yLabel: 'measured SNR (dB)',
            xTicks: ticks(x0, x1, 8).map((v) => ({ value: v, at: px(v), text: String(v) })),
            yTicks: ticks(y0, y1, 6).map((v) => ({ value: v, at: py(v), text: String(v) })),
            series: talkers.map((t, k) => ({
                name: t,
                colour: COLOURS[k % COLOURS.length],
                points: files.filter((e) => e.talker === t)
                    .sort((a, b) => a.mode.localeCompare(b.mode) || a.q - b.q)
                    .map((e) => ({ entry: e, x: px(e.q), y: py(e.snr), mode: e.mode })),
            })),
        };
    }

    // The second picture: per condition (in test-plan order, one column
    // each), the output level of every file, a point per talker.
    function levelPicture(entries) {
        const files = entries.filter((e) => e.outputLevel !== null);
        const conditions = [...new Set(files.map((e) => e.condition))];
        const talkers = [...new Set(files.map((e) => e.talker))];
        const [y0, y1] = span(files.map((e) => e.outputLevel));
        const inner = PLOT.width - PLOT.left - PLOT.right;
        const px = (k) => PLOT.left + (k + 0.5) / Math.max(1, conditions.length) * inner;
        const py = (v) => PLOT.height - PLOT.bottom - (v - y0) / (y1 - y0) * (PLOT.height - PLOT.top - PLOT.bottom);
        return {
            xLabel: 'condition',
            yLabel: 'output level (dBov)',
            xTicks: conditions.map((c, k) => ({ value: c, at: px(k), text: c })),
            yTicks: ticks(y0, y1, 6).map((v) => ({ value: v, at: py(v), text: String(v) })),
            series: talkers.map((t, k) => ({
                name: t,
                colour: COLOURS[k % COLOURS.length],
                points: files.filter((e) => e.talker === t).map((e) => ({
                    entry: e, x: px(conditions.indexOf(e.condition)), y: py(e.outputLevel), mode: e.mode,
                })),
            })),
        };
    }

    // The point of a picture nearest to (x, y), within `radius` pixels, or null.
    function pointAt(picture, x, y, radius) {
        let best = null;
        let bestDistance = radius * radius;
        for (const s of picture.series) {
            for (const p of s.points) {
                const d = (p.x - x) ** 2 + (p.y - y) ** 2;
                if (d <= bestDistance) {
                    best = p;
                    bestDistance = d;
                }
            }
        }
        return best;
    }

    // Draws a picture on a 2D context of PLOT's size: axes, ticks and their
    // values, the labels with units, the points (M filled, N hollow, others
    // squares) and lines through each talker's points of one mode, a legend.
    function draw(ctx, picture, chosen) {
        const bottom = PLOT.height - PLOT.bottom;
        const right = PLOT.width - PLOT.right;
        ctx.clearRect(0, 0, PLOT.width, PLOT.height);
        ctx.fillStyle = '#fff';
        ctx.fillRect(0, 0, PLOT.width, PLOT.height);
        ctx.strokeStyle = '#333';
        ctx.fillStyle = '#333';
        ctx.lineWidth = 1;
        ctx.font = '12px sans-serif';
        ctx.beginPath();
        ctx.moveTo(PLOT.left, PLOT.top);
        ctx.lineTo(PLOT.left, bottom);
        ctx.lineTo(right, bottom);
        ctx.stroke();
        ctx.textAlign = 'center';
        ctx.textBaseline = 'top';
        for (const t of picture.xTicks) {
            ctx.beginPath();
            ctx.moveTo(t.at, bottom);
            ctx.lineTo(t.at, bottom + 5);
            ctx.stroke();
            ctx.fillText(t.text, t.at, bottom + 7);
        }
        ctx.textAlign = 'right';
        ctx.textBaseline = 'middle';
        for (const t of picture.yTicks) {
            ctx.beginPath();
            ctx.moveTo(PLOT.left - 5, t.at);
            ctx.lineTo(PLOT.left, t.at);
            ctx.stroke();
            ctx.fillText(t.text, PLOT.left - 7, t.at);
        }
        ctx.textAlign = 'center';
        ctx.textBaseline = 'bottom';
        ctx.fillText(picture.xLabel, (PLOT.left + right) / 2, PLOT.height - 4);
        ctx.save();
        ctx.translate(14, (PLOT.top + bottom) / 2);
        ctx.rotate(-Math.PI / 2);
        ctx.textBaseline = 'top';
        ctx.fillText(picture.yLabel, 0, 0);
        ctx.restore();
        picture.series.forEach((s, k) => {
            ctx.strokeStyle = s.colour;
            ctx.fillStyle = s.colour;
            for (const mode of new Set(s.points.map((p) => p.mode))) {
                const line = s.points.filter((p) => p.mode === mode);
                ctx.beginPath();
                line.forEach((p, i) => (i === 0 ? ctx.moveTo(p.x, p.y) : ctx.lineTo(p.x, p.y)));
                ctx.stroke();
            }
            for (const p of s.points) {
                ctx.beginPath();
                if (p.mode === 'M' || p.mode === 'N') {
                    ctx.arc(p.x, p.y, p.entry === chosen ? 6 : 4, 0, 2 * Math.PI);
                } else {
                    ctx.rect(p.x - 4, p.y - 4, 8, 8);
                }
                if (p.mode === 'N') ctx.stroke(); else ctx.fill();
            }
            ctx.textAlign = 'left';
            ctx.textBaseline = 'middle';
            ctx.fillText(s.name, right + 12, PLOT.top + 8 + 16 * k);
        });
        ctx.fillStyle = '#555';
        ctx.fillText('filled: M, hollow: N, square: R, S', right + 12, PLOT.top + 8 + 16 * picture.series.length + 8);
    }

    // The section in a page: `root` an element to fill, `documentRef` the
    // page's document. Returns open(files): reads reports, condition lists
    // and audio files (File objects), and shows them.
    function show(root, documentRef) {
        const doc = documentRef;
        const el = (tag, props, children) => {
            const n = doc.createElement(tag);
            Object.assign(n, props || {});
            for (const c of children || []) n.append(c);
            return n;
        };
        const input = el('input', { type: 'file', id: 'report-file', multiple: true,
            accept: '.jsonl,.json,.csv,.wav,.raw,audio/wav,text/csv' });
        const label = el('label', { htmlFor: 'report-file', textContent: 'Open a report or condition list (and its files) ' });
        const message = el('p', { id: 'report-message', className: 'help' });
        message.setAttribute('aria-live', 'polite');
        const error = el('p', { id: 'report-error', className: 'error' });
        error.setAttribute('role', 'alert');
        const canvases = ['report-snr', 'report-levels'].map((id, k) => {
            const c = el('canvas', { id, width: PLOT.width, height: PLOT.height });
            c.setAttribute('role', 'img');
            c.setAttribute('aria-label', k === 0 ? 'Measured SNR against Q, per talker' : 'Output level per condition');
            return c;
        });
        const captions = ['Q (dB) against the measured SNR (dB), one colour per talker; choose a point for its file',
            'Output level (dBov) of each condition, one colour per talker; choose a point for its file'];
        const table = el('table', { id: 'report-table' });
        root.append(label, input, message, error,
            ...canvases.map((c, k) => el('figure', {}, [c, el('figcaption', { textContent: captions[k] })])), table);

        let entries = [];
        let order = { key: null, ascending: true };
        let chosen = null;
        const audio = new Map();  // file name -> object URL
        let pictures = [];

        function redraw() {
            pictures = [snrPicture(entries), levelPicture(entries)];
            canvases.forEach((c, k) => {
                const ctx = c.getContext('2d');
                if (ctx) draw(ctx, pictures[k], chosen);
            });
        }

        function fillTable() {
            table.textContent = '';
            const head = el('tr');
            for (const col of COLUMNS) {
                const th = el('th', { scope: 'col' });
                const b = el('button', { type: 'button', textContent: col.title });
                b.dataset.key = col.key;
                th.setAttribute('aria-sort', order.key !== col.key ? 'none' : order.ascending ? 'ascending' : 'descending');
                b.addEventListener('click', () => {
                    order = { key: col.key, ascending: order.key === col.key ? !order.ascending : true };
                    fillTable();
                });
                th.append(b);
                head.append(th);
            }
            head.append(el('th', { scope: 'col', textContent: 'Listen' }));
            const body = el('tbody');
            const shown = order.key ? sortBy(entries, order.key, order.ascending) : entries;
            for (const e of shown) {
                const tr = el('tr', { tabIndex: -1 });
                tr.dataset.output = e.output;
                if (e === chosen) {
                    tr.className = 'chosen';
                    tr.style.background = '#eef5fc';
                }
                for (const col of COLUMNS) tr.append(el('td', { textContent: cellText(e, col) }));
                const listen = el('td');
                const url = audio.get(e.name);
                if (url) {
                    listen.append(el('audio', { controls: true, preload: 'metadata', src: url }));
                } else {
                    listen.textContent = '';
                }
                tr.append(listen);
                tr.addEventListener('click', () => choose(e, false));
                body.append(tr);
            }
            table.append(el('thead', {}, [head]), body);
        }

        function choose(e, fromPicture) {
            chosen = e;
            fillTable();
            redraw();
            const row = [...table.querySelectorAll('tbody tr')].find((r) => r.dataset.output === e.output);
            if (row && fromPicture) {
                row.scrollIntoView({ block: 'nearest' });
                row.focus();
                const player = row.querySelector('audio');
                if (player) player.play().catch(() => {});
            }
        }

        canvases.forEach((c, k) => c.addEventListener('click', (ev) => {
            const box = c.getBoundingClientRect();
            const x = (ev.clientX - box.left) * c.width / box.width;
            const y = (ev.clientY - box.top) * c.height / box.height;
            const p = pictures[k] && pointAt(pictures[k], x, y, 8);
            if (p) choose(p.entry, true);
        }));

        async function open(files) {
            error.textContent = '';
            try {
                for (const f of files) {
                    if (/\.(wav|raw)$/i.test(f.name)) {
                        audio.set(f.name, URL.createObjectURL(f));
                    }
                }
                for (const f of files) {
                    if (!/\.(wav|raw)$/i.test(f.name)) {
                        entries = parse(await f.text(), f.name);
                        chosen = null;
                    }
                }
                const playable = entries.filter((e) => audio.has(e.name)).length;
                message.textContent = `${entries.length} files, ${new Set(entries.map((e) => e.talker)).size} talkers, ` +
                    `${new Set(entries.map((e) => e.condition)).size} conditions; ${playable} to listen to`;
                fillTable();
                redraw();
            } catch (e) {
                error.textContent = e.message;
            }
        }
        input.addEventListener('change', () => open([...input.files]));
        return { open, entries: () => entries, choose: (output) => choose(entries.find((e) => e.output === output), true) };
    }

    return { csvRecords, parse, sortBy, ticks, snrPicture, levelPicture, pointAt, draw, show, COLUMNS, PLOT };
}

if (typeof module !== 'undefined') {
    module.exports = talvernoReportViewModule();
} else if (typeof document !== 'undefined' && document.getElementById('report-view')) {
    // The page: the section fills its placeholder.
    window.talvernoReportView = talvernoReportViewModule().show(document.getElementById('report-view'), document);
}
