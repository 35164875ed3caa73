// Records shared by the page's modules; JSON keys are the service's own.

export type Quality = '128k' | '320k' | 'flac';

// One search hit. `hash` only on KuGou hits of the page's own direct search.
export interface SearchSong {
  id: string;
  source: string;
  name: string;
  singer: string;
  album: string;
  duration: number;
  cover: string;
  songmid: string;
  strMediaMid?: string;
  albumMid?: string;
  types: string[];
  hash?: string;
}

// What MusicApi's searches give the views.
export interface SearchResult {
  list: SearchSong[];
  total: number;
}

// The service's search answer (/api/search): `list` is null when nothing was found.
export interface SearchResponse {
  list: SearchSong[] | null;
  total: number;
}

// A playlist track as /api/playlist maps it: a track without a name stays without one.
export type PlaylistSong = Omit<SearchSong, 'name'> & { name?: string };

export interface PlaylistResponse {
  list: PlaylistSong[];
  total: number;
}

// One task as /api/tasks lists it.
export interface TaskInfo {
  id: string;
  title: string;
  singer: string;
  album: string;
  quality: string;
  requestedQuality?: string; // what the user asked for, when the order said; `quality` is what the link gives
  format: string;
  coverUrl: string;
  savePath: string;
  status: string;
  progress: number;
  downloadedBytes: number;
  totalBytes: number;
  speed: string;
  errorMsg?: string; // only while there is an error to tell
  errorCode?: TaskErrorCode; // only on a failed task; older services send none
  warning?: string; // a completed file whose tags could not be written
  createdAt: number; // milliseconds since the epoch
  audioCheck?: AudioCheck; // only when the order asked for a check
}

// Why a task failed, for what the user can do about it.
export type TaskErrorCode =
  | 'linkRefused' // the server refused the audio link
  | 'linkExpired' // the link expired and no fresh one could be had
  | 'noLink' // no link could be found for the song
  | 'notAudio' // what came was not the expected audio
  | 'network' // the connection failed, timed out or stalled
  | 'diskFull'
  | 'fileInUse' // held or being written by another program or download
  | 'nameNotAllowed' // the file name or its folder is refused
  | 'noPermission' // the folder or file may not be written
  | 'tooLarge' // an answer past its size bound
  | 'cancelled'
  | 'other';

// What the service found about a finished file's real quality. While "pending" only the
// state is there; the file's own facts only once it was decoded: `bitsPerSample` for FLAC,
// the bit rates and their mode for MP3.
export type AudioVerdict = 'genuine' | 'transcoded' | 'uncertain' | 'failed';
export interface AudioCheck {
  state: 'pending' | 'done' | 'failed';
  verdict?: AudioVerdict;
  cutoffHz?: number;
  suggestedKbps?: number;
  detail?: string;
  format?: string;
  sampleRate?: number;
  channels?: number;
  bitsPerSample?: number;
  declaredKbps?: number;
  averageKbps?: number;
  bitrateMode?: 'CBR' | 'VBR';
}

// The order posted to /api/download.
export interface DownloadRequest {
  taskId: string;
  url: string;
  title: string;
  singer: string;
  album: string;
  quality: string;
  // What the user asked for, when a resolution fell back from it to `quality`.
  requestedQuality: string;
  format: string;
  coverUrl: string;
  lyric: string;
  saveDir: string;
  fileName: string;
  embedCover: boolean;
  embedLyrics: boolean;
  saveLrcFile: boolean;
  source: string;
  songmid: string;
  checkAudio: boolean;
}

// The service's resolution (/api/resolve).
export interface ResolveResult {
  url: string;
  quality: string;
  format: string;
  resolver: string;
}

// The answer of /api/probe-audio.
export interface ProbeReply {
  format: string; // "mp3", "flac" or "m4a"
}

export interface ResolvedAudio {
  url: string;
  actualQuality: Quality;
  format: string;
  resolver: string;
}

export interface AppConfig {
  appName: string;
  defaultDownloadDir: string;
  hasScript: boolean;
  scriptPath: string;
  version: string;
}

// Base addresses (scheme://host[:port]) of the platform hosts, by role.
export interface PlatformHosts {
  kugouSearch: string;
  kuwoSearch: string;
  kuwoMobile: string;
  kuwoImage: string;
  neteaseWeb: string;
  qqApi: string;
  qqWeb: string;
  [role: string]: string;
}

export interface LyricReply {
  lyric: string; // "" when none was found
}

// The answer of /api/cancel-task and /api/retry-task.
export interface TaskActionReply {
  success: boolean;
}

export interface ClearTasksReply {
  removed: number;
}

export interface ConcurrencyReply {
  maxConcurrent: number;
}

// A file the download folder already holds for a name.
export interface ExistingFile {
  file: string; // its name in the folder
  format: string; // "flac" or "mp3"
  size: number; // bytes
}

// The answer of /api/existing-files, keyed by the names asked for that were found.
export interface ExistingFilesReply {
  existing: Record<string, ExistingFile>;
}

export interface SelectDirReply {
  selectedDir: string; // "" when the dialog was closed
}
