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

export interface SearchResult {
  list: SearchSong[];
  total: number;
}

// One task as /api/tasks lists it.
export interface TaskInfo {
  id: string;
  title: string;
  singer: string;
  album: string;
  quality: string;
  format: string;
  coverUrl: string;
  savePath: string;
  status: string;
  progress: number;
  downloadedBytes: number;
  totalBytes: number;
  speed: string;
  errorMsg?: string;
  createdAt?: number;
  audioCheck?: AudioCheck;
}

// What the service found about a finished file's real quality.
export type AudioVerdict = 'genuine' | 'transcoded' | 'uncertain' | 'failed';
export interface AudioCheck {
  state: 'pending' | 'done' | 'failed';
  verdict?: AudioVerdict;
  cutoffHz?: number;
  suggestedKbps?: number;
  detail?: string;
  format?: string;
  sampleRate?: number;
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

export interface ResolvedAudio {
  url: string;
  actualQuality: Quality;
  format: string;
  resolver: string;
}

export interface AppConfig {
  appName?: string;
  defaultDownloadDir?: string;
  hasScript?: boolean;
  scriptPath?: string;
  version?: string;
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
