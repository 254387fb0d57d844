// The composer's microphone: dictation over the service's speech stream where
// it is reachable, else the web view's own recogniser.
import { call, reachable } from "../data/api";
import { h, storage } from "../core/dom";
import { icon } from "../core/icons";
import { toast } from "../ui/dialogs";
import { levelOf, mergeCommitted, recogniserLang, toPcm16, walkResults, type RecResult } from "./dictation";

const CHUNK_SAMPLES = 4800;
const SILENCE_STOP_MS = 4000;
const LEVEL_EVERY_MS = 300;
const VOICE_LEVEL = 0.03;
const FINAL_WAIT_MS = 5000;
const RECONNECT_MS = 600;
const MAX_RECONNECTS = 4;
const RENDER_EVERY_MS = 300;
const MAX_FIELD_PX = 120;

const NO_MIC = "Нет доступа к микрофону";
const UNAVAILABLE = "Голосовой ввод недоступен";

interface Recogniser {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  maxAlternatives: number;
  onresult: ((e: { results: ArrayLike<ArrayLike<{ transcript: string }> & { isFinal: boolean }> }) => void) | null;
  onend: (() => void) | null;
  onerror: ((e: { error?: string }) => void) | null;
  start(): void;
  stop(): void;
}

type RecCtor = new () => Recogniser;

function recogniserCtor(): RecCtor | undefined {
  const w = window as unknown as { SpeechRecognition?: RecCtor; webkitSpeechRecognition?: RecCtor };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition;
}

function newSessionId(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return "mic-" + Date.now();
  }
}

const micLang = () => {
  const v = storage.get("quorel-mic-lang") ?? "ru";
  return ["ru", "en", "zh", "auto"].includes(v) ? v : "ru";
};

export function startVoice(composer: HTMLElement, input: HTMLTextAreaElement, beforeEl: Element | null): void {
  const btn = h("button", { class: "btn ghost mic-btn", type: "button", title: "Голосовой ввод", "aria-label": "Голосовой ввод" }, icon("mic")) as HTMLButtonElement;
  composer.insertBefore(btn, beforeEl);
  const overlay = h("div", { class: "mic-overlay", hidden: true, "aria-hidden": "true" });
  composer.style.position = "relative";
  composer.append(overlay);

  let committed = "";
  let tail = "";
  let listening = false;
  let streaming = false;
  let sessionId = newSessionId();
  let finalSent = false;
  let cleanupFor = "";
  let stream: MediaStream | null = null;
  let actx: AudioContext | null = null;
  let analyser: AnalyserNode | null = null;
  let nodes: AudioNode[] = [];
  let buffers: Int16Array[] = [];
  let bufferedSamples = 0;
  let queue: ArrayBuffer[] = [];
  let sock: WebSocket | null = null;
  let sockOpen = false;
  let everOpened = false;
  let closedByPage = false;
  let reconnects = 0;
  let reconnectTimer: ReturnType<typeof setTimeout> | 0 = 0;
  let finalizeTimer: ReturnType<typeof setTimeout> | 0 = 0;
  let silenceTimer: ReturnType<typeof setInterval> | 0 = 0;
  let lastVoice = 0;
  let levelFrame = 0;
  let rec: Recogniser | null = null;
  let recCount = 0;
  let renderTimer: ReturnType<typeof setTimeout> | 0 = 0;
  let stopPending = false;

  // --- view ---------------------------------------------------------------------
  function setRecording(on: boolean): void {
    btn.classList.toggle("recording", on);
    btn.title = on ? "Остановить запись" : "Голосовой ввод";
    btn.setAttribute("aria-label", on ? "Остановить запись" : "Голосовой ввод");
    btn.dataset.hint = on ? "Нажмите, чтобы остановить" : "";
    btn.replaceChildren(icon(on ? "stop" : "mic"));
    document.body.classList.toggle("listening", on);
    if (!on) composer.style.removeProperty("--mic-level");
  }

  function render(): void {
    if (renderTimer) return;
    renderTimer = setTimeout(() => {
      renderTimer = 0;
      input.value = committed;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      if (tail) {
        overlay.replaceChildren(document.createTextNode(committed ? committed + " " : ""), h("span", { class: "mic-tail", text: tail }));
        overlay.hidden = false;
        input.style.height = Math.min(MAX_FIELD_PX, Math.max(input.scrollHeight, overlay.scrollHeight)) + "px";
      } else overlay.hidden = true;
    }, RENDER_EVERY_MS);
  }

  // --- capture ----------------------------------------------------------------------
  function stopCapture(): void {
    for (const n of nodes) {
      try {
        n.disconnect();
      } catch {
        /* already gone */
      }
    }
    nodes = [];
    stream?.getTracks().forEach((t) => t.stop());
    stream = null;
    void actx?.close().catch(() => {});
    actx = null;
    analyser = null;
    if (silenceTimer) clearInterval(silenceTimer);
    silenceTimer = 0;
    if (levelFrame) cancelAnimationFrame(levelFrame);
    levelFrame = 0;
  }

  function onSamples(f: Float32Array): void {
    const pcm = toPcm16(f);
    buffers.push(pcm);
    bufferedSamples += pcm.length;
    if (bufferedSamples >= CHUNK_SAMPLES) flush();
  }

  function flush(): void {
    if (!bufferedSamples) return;
    const joined = new Int16Array(bufferedSamples);
    let at = 0;
    for (const b of buffers) {
      joined.set(b, at);
      at += b.length;
    }
    buffers = [];
    bufferedSamples = 0;
    if (sock && sockOpen) sock.send(joined.buffer);
    else queue.push(joined.buffer);
  }

  async function buildGraph(): Promise<boolean> {
    const Ctx = window.AudioContext;
    if (!Ctx || !stream) return false;
    try {
      actx = new Ctx({ sampleRate: 16000 });
      const src = actx.createMediaStreamSource(stream);
      analyser = actx.createAnalyser();
      analyser.fftSize = 512;
      analyser.smoothingTimeConstant = 0.6;
      src.connect(analyser);
      const mute = actx.createGain();
      mute.gain.value = 0;
      let conv: AudioNode;
      try {
        const code = `class P extends AudioWorkletProcessor{process(i){const c=i[0]&&i[0][0];if(c)this.port.postMessage(c.slice(0));return true}}registerProcessor("mic-pcm16",P)`;
        const url = URL.createObjectURL(new Blob([code], { type: "text/javascript" }));
        await actx.audioWorklet.addModule(url);
        const w = new AudioWorkletNode(actx, "mic-pcm16");
        w.port.onmessage = (e) => onSamples(e.data as Float32Array);
        conv = w;
      } catch {
        const sp = actx.createScriptProcessor(4096, 1, 1);
        sp.onaudioprocess = (e) => onSamples(e.inputBuffer.getChannelData(0));
        conv = sp;
      }
      analyser.connect(conv);
      conv.connect(mute);
      mute.connect(actx.destination);
      nodes = [src, analyser, conv, mute];
      return true;
    } catch {
      return false;
    }
  }

  function watchSilence(): void {
    lastVoice = Date.now();
    const bytes = new Uint8Array(512);
    silenceTimer = setInterval(() => {
      if (!listening || finalSent || !analyser) return;
      analyser.getByteTimeDomainData(bytes);
      if (levelOf(bytes) > VOICE_LEVEL) lastVoice = Date.now();
      else if (Date.now() - lastVoice >= SILENCE_STOP_MS) stop();
    }, LEVEL_EVERY_MS);
    const frame = () => {
      if (!analyser) return;
      analyser.getByteTimeDomainData(bytes);
      composer.style.setProperty("--mic-level", levelOf(bytes).toFixed(3));
      levelFrame = requestAnimationFrame(frame);
    };
    levelFrame = requestAnimationFrame(frame);
  }

  // --- speech stream ------------------------------------------------------------------
  function openSocket(): void {
    if (sock && (sock.readyState === WebSocket.CONNECTING || sock.readyState === WebSocket.OPEN)) return;
    if (!reachable("stt.stream")) {
      // No stream route here: the web view's recogniser takes over.
      fallback();
      return;
    }
    let ws: WebSocket;
    try {
      ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/stt/ws");
    } catch {
      fallback();
      return;
    }
    ws.binaryType = "arraybuffer";
    sock = ws;
    sockOpen = false;
    ws.onopen = () => {
      if (sock !== ws) return;
      sockOpen = true;
      everOpened = true;
      sessionId = newSessionId();
      ws.send(JSON.stringify({ type: "start", session_id: sessionId, language: micLang() }));
      for (const q of queue) ws.send(q);
      queue = [];
      if (stopPending) {
        flush();
        ws.send(JSON.stringify({ type: "final" }));
        finalSent = true;
      }
    };
    ws.onmessage = (ev) => {
      if (sock !== ws || typeof ev.data !== "string") return;
      let f: { type?: string; committed?: string; tail?: string; final_text?: string };
      try {
        f = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (f.type === "interim" && listening) {
        committed = mergeCommitted(committed, f.committed);
        tail = f.tail ?? "";
        render();
      } else if (f.type === "final") {
        committed = mergeCommitted(committed, f.committed);
        tail = "";
        render();
        if (finalSent) {
          const text = f.final_text || committed;
          if (text.trim()) void clean(text);
          if (finalizeTimer) clearTimeout(finalizeTimer);
          finalizeTimer = 0;
          closeSocket();
        }
      } else if (f.type === "error") {
        if (listening) fallback();
        else closeSocket();
      }
    };
    ws.onclose = () => {
      if (sock !== ws) return;
      sockOpen = false;
      sock = null;
      if (closedByPage || !listening) return;
      if (!everOpened || reconnects >= MAX_RECONNECTS) {
        fallback();
        return;
      }
      reconnects++;
      reconnectTimer = setTimeout(() => {
        reconnectTimer = 0;
        if (listening) openSocket();
      }, RECONNECT_MS);
    };
  }

  function closeSocket(): void {
    closedByPage = true;
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = 0;
    try {
      sock?.close();
    } catch {
      /* closed */
    }
    sock = null;
    sockOpen = false;
  }

  async function clean(text: string): Promise<void> {
    if (!reachable("micClean.process")) return;
    const mine = sessionId;
    cleanupFor = mine;
    toast("Привожу текст в порядок…");
    try {
      const r = await call<{ clean?: string }>("micClean.process", { text: text.trim(), language: micLang() });
      if (r?.clean && sessionId === mine) {
        committed = r.clean;
        render();
      }
    } catch {
      /* the text stays as recognised */
    } finally {
      if (cleanupFor === mine) cleanupFor = "";
    }
  }

  // --- the web view's recogniser ----------------------------------------------------------
  function fallback(): void {
    stopCapture();
    closeSocket();
    streaming = false;
    tail = "";
    const Ctor = recogniserCtor();
    if (!Ctor) {
      reset();
      toast(UNAVAILABLE, "error");
      return;
    }
    let r: Recogniser;
    try {
      r = new Ctor();
    } catch {
      reset();
      toast(UNAVAILABLE, "error");
      return;
    }
    rec = r;
    recCount = 0;
    r.lang = recogniserLang(micLang());
    r.continuous = true;
    r.interimResults = true;
    r.maxAlternatives = 1;
    r.onresult = (e) => {
      if (rec !== r) return;
      const list: RecResult[] = Array.from(e.results, (x) => ({ isFinal: !!x.isFinal, transcript: String(x[0]?.transcript ?? "") }));
      const w = walkResults(list, recCount);
      recCount = w.count;
      tail = w.tail;
      if (w.added.trim()) {
        committed = committed ? committed.replace(/\s+$/, "") + " " + w.added.trim() : w.added.trim();
        void clean(committed);
      }
      render();
    };
    r.onerror = (e) => {
      if (rec !== r) return;
      rec = null;
      reset();
      toast(e?.error === "not-allowed" || e?.error === "service-not-allowed" ? NO_MIC : UNAVAILABLE, "error");
    };
    r.onend = () => {
      if (rec !== r) return;
      rec = null;
      reset();
    };
    try {
      r.start();
      listening = true;
      setRecording(true);
    } catch {
      rec = null;
      reset();
      toast(UNAVAILABLE, "error");
    }
  }

  function reset(): void {
    // "Speak" no longer holds once listening has ended.
    dropSpeakNote();
    listening = false;
    streaming = false;
    tail = "";
    setRecording(false);
    render();
  }

  let speakNote: (() => void) | null = null;
  function dropSpeakNote(): void {
    speakNote?.();
    speakNote = null;
  }

  // --- start and stop ---------------------------------------------------------------------
  async function start(): Promise<void> {
    closeSocket();
    if (finalizeTimer) clearTimeout(finalizeTimer);
    finalizeTimer = 0;
    buffers = [];
    bufferedSamples = 0;
    queue = [];
    committed = input.value;
    tail = "";
    finalSent = false;
    stopPending = false;
    everOpened = false;
    closedByPage = false;
    reconnects = 0;
    sessionId = newSessionId();
    if (!navigator.mediaDevices?.getUserMedia) {
      fallback();
      return;
    }
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, channelCount: 1 } });
    } catch {
      reset();
      toast(NO_MIC, "error");
      return;
    }
    listening = true;
    streaming = true;
    setRecording(true);
    speakNote = toast("Говорите…");
    if (!(await buildGraph())) {
      fallback();
      return;
    }
    closedByPage = false;
    openSocket();
    if (streaming) watchSilence();
  }

  function stop(): void {
    if (rec) {
      try {
        rec.stop();
      } catch {
        rec = null;
        reset();
      }
      return;
    }
    if (!listening) return;
    listening = false;
    stopCapture();
    setRecording(false);
    flush();
    if (sock && sockOpen) {
      sock.send(JSON.stringify({ type: "final" }));
      finalSent = true;
    } else if (reachable("stt.stream")) {
      stopPending = true;
      closedByPage = false;
      openSocket();
    }
    finalizeTimer = setTimeout(() => {
      finalizeTimer = 0;
      closeSocket();
    }, FINAL_WAIT_MS);
    tail = "";
    render();
  }

  btn.addEventListener("click", () => {
    if (listening || rec) stop();
    else void start();
  });
}
