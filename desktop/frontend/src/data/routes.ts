// The page's logical methods: each row names the HTTP side the page would use
// against a web server and the bound operation of the desktop program.

export type HttpMethod = "GET" | "POST" | "PUT" | "PATCH" | "DELETE" | "WS";

export interface Route {
  key: string;
  method: HttpMethod | null;
  path: string | null;
  stream?: "chat" | "stt";
  raw?: boolean;
  binary?: boolean;
  op: string | null;
}

// key, "METHOD path" or "-", bound operation or "-", flags (stream:chat, raw, binary)
const ROWS = `
sessions.list|GET /api/sessions|ListSessions
sessions.create|POST /api/sessions|CreateSession
sessions.clear|DELETE /api/sessions|DeleteAllSessions
sessions.get|GET /api/sessions/{id}|GetSession
sessions.update|PATCH /api/sessions/{id}|PatchSession
sessions.delete|DELETE /api/sessions/{id}|DeleteSession
sessions.archive|POST /api/sessions/{id}/archive|ArchiveSession
sessions.unarchive|POST /api/sessions/{id}/unarchive|UnarchiveSession
sessions.undelete|POST /api/sessions/{id}/undelete|UndeleteSession
sessions.checkpoints|GET /api/sessions/{id}/checkpoints|SessionCheckpoints
sessions.restore|POST /api/sessions/{id}/restore|RestoreSession
sessions.kill|POST /api/sessions/{id}/kill|KillSession
sessions.fork|POST /api/sessions/{id}/fork|ForkSession
chat.stream|WS /ws|-|stream:chat
chat.send|POST /api/chat|ChatStream
chat.stop|POST /api/sessions/{id}/kill|KillSession
chat.command|POST /api/command|SlashCommand
session.name|GET /api/session-name|RandomSessionName
permissions.resolve|-|ResolvePermission
config.get|GET /api/config|Config
config.update|PUT /api/config|UpdateConfig
prefs.get|GET /api/preferences|Preferences
prefs.save|PUT /api/preferences|SavePreferences
settings.get|-|GetSettings
budget.get|GET /api/budget|Budget
providers.list|GET /api/providers|Providers
models.list|GET /api/models|Models
providers.subscriptionModels|GET /api/providers/opencode-go/models|SubscriptionModels
manifest.get|GET /api/manifest|-
engines.list|GET /api/engines|EnginesList
engines.setMode|PUT /api/engines|EngineSetMode
tools.list|GET /api/tools|Tools
stats.get|GET /api/stats|Stats
trust.warnings|-|TrustWarnings
trust.workspace|-|TrustWorkspace
trust.list|-|TrustedWorkspaces
trust.revoke|-|RevokeWorkspaceTrust
health.get|GET /api/health|-
plugins.list|GET /api/plugins|PluginsList
updates.check|-|CheckForUpdates
updates.install|-|InstallUpdate
updates.open|-|OpenUpdateURL
app.version|-|AppVersion
app.workspace|-|WorkspaceInfo
app.chooseWorkspace|-|ChooseWorkspace
app.workspaceAck|-|AckWorkspaceMove
app.restart|-|RestartApp
shell.enterMain|-|EnterMain
shell.enterAuth|-|EnterAuth
shell.revealInExplorer|-|RevealInExplorer
shell.minimize|-|WindowMinimise
shell.maximize|-|WindowToggleMaximise
diag.start|POST /api/diag|DiagPush
diag.get|GET /api/diag|-
diag.cancel|DELETE /api/diag|-
diag.config|GET /api/diag/config|DiagConfigStatus
diag.configExport|POST /api/diag/config/export|DiagConfigExport
diag.configImport|POST /api/diag/config/import|DiagConfigImport
diag.probe|POST /api/diag/config/probe|DiagProbe
trace.get|GET /api/trace|-
toolstory.get|GET /api/toolstory|-
registry.list|GET /api/registry|RegistryList
registry.upsert|POST /api/registry|RegistryUpsert
registry.update|PATCH /api/registry/{code}|RegistryUpdate
backlog.list|GET /api/backlog|BacklogList
backlog.upsert|POST /api/backlog|BacklogUpsert
backlog.update|PATCH /api/backlog/{id}|BacklogUpdate
feedback.send|POST /api/feedback|Feedback
issue.send|POST /api/issue|ReportIssue
export.generate|POST /api/export|Export
export.open|POST /api/export-open|RevealInExplorer
export.file|GET /api/export-file/{name}|-|raw binary
docx.toHtml|POST /api/docx-to-html|DocxToHTML
docx.open|POST /api/docx-open|DocxOpen
docx.save|POST /api/docx-save|DocxSave
docx.discard|POST /api/docx-discard|DocxDiscard
correct.text|-|CorrectText
ocr.recognize|POST /api/ocr|OCR
ocr.save|POST /api/ocr-save|OCRTextSave
ocr.text|GET /api/ocr-text/{name}|-|raw
vision.describe|POST /api/vision|Vision
vision.test|POST /api/vision-test|ProbeVision
pdf.extract|POST /api/pdf-extract|PDFExtract
pdf.toDocx|POST /api/pdf-to-docx|PDFToDocx
table.merge|POST /api/table-merge|TableMerge
translate.text|POST /api/translate|Translate
title.suggest|POST /api/suggest-title|SuggestTitle
micClean.process|POST /api/mic-clean|-
stt.stream|WS /api/stt/ws|-|stream:stt
stt.recognize|POST /api/stt|-
img.decode|POST /api/img-decode|ImgDecode
file.save|POST /api/file-save|FileSave
file.open|POST /api/open-file|OpenFile
img.pick|-|PickImageFile
img.read|-|ReadImageFile
file.saveText|-|SaveTextFile
teamchat.rooms|GET /api/teamchat/rooms|TeamChatRooms
teamchat.createRoom|POST /api/teamchat/rooms|TeamChatCreateRoom
teamchat.members|GET /api/teamchat/members|TeamChatMembers
teamchat.messages|GET /api/teamchat/messages|TeamChatMessages
teamchat.messageText|GET /api/teamchat/message-text|TeamChatMessageText
teamchat.send|POST /api/teamchat/send|TeamChatSend
teamchat.drafts|GET /api/teamchat/drafts|TeamChatDrafts
teamchat.draftApprove|POST /api/teamchat/drafts/approve?id={id}|TeamChatDraftApprove
teamchat.draftReject|POST /api/teamchat/drafts/reject?id={id}|TeamChatDraftReject
teamchat.drafts.generate|POST /api/teamchat/drafts/generate|TeamChatDraftGenerate
teamchat.invite|POST /api/teamchat/invite|TeamChatInvite
teamchat.join|POST /api/teamchat/join|TeamChatJoin
teamchat.me|GET /api/teamchat/me|TeamChatMe
teamchat.settings|GET /api/teamchat/settings|TeamChatSettingsState
teamchat.settingsUpdate|POST /api/teamchat/settings|TeamChatSettings
teamchat.path|GET /api/teamchat/path|TeamChatPath
teamchat.watermarks|GET /api/teamchat/watermarks|TeamChatWatermarks
teamchat.presence|GET /api/teamchat/presence|TeamChatPresence
teamchat.read|POST /api/teamchat/read|TeamChatRead
teamchat.typing|POST /api/teamchat/typing|TeamChatTyping
teamchat.summarize|POST /api/teamchat/summarize|TeamChatSummarize
teamchat.qa|POST /api/teamchat/qa|TeamChatQA
teamchat.keys|GET /api/teamchat/keys|TeamChatKeys
teamchat.keysDecision|POST /api/teamchat/keys/decision|TeamChatKeysDecision
teamchat.edit|POST /api/teamchat/edit|TeamChatEdit
teamchat.delete|POST /api/teamchat/delete|TeamChatDelete
teamchat.react|POST /api/teamchat/react|TeamChatReact
teamchat.retry|POST /api/teamchat/retry|TeamChatRetry
teamchat.roomDelete|POST /api/teamchat/rooms/delete|TeamChatRoomDelete
teamchat.roomPolicy|POST /api/teamchat/rooms/policy|TeamChatRoomPolicy
teamchat.filesInit|-|TeamChatFileInit
teamchat.filesChunk|-|TeamChatFileChunk
teamchat.filesChunkBytes|-|TeamChatFileChunkBytes
teamchat.filesFinish|-|TeamChatFileFinish
teamchat.filesStatus|-|TeamChatFileStatus
teamchat.filesCancel|-|TeamChatFileCancel
teamchat.filesDownloadPrep|-|TeamChatFileDownloadPrep
teamchat.filesRead|-|TeamChatFileRead
teamchat.filesReadBytes|-|TeamChatFileReadBytes
teamchat.filesDrop|-|TeamChatFileDrop
smtp.get|GET /api/smtp-config|SmtpGet
smtp.update|POST /api/smtp-config|SmtpUpdate
smtp.test|POST /api/smtp-test|SmtpTest
mail.send|POST /api/send-mail|SendMail
contacts.list|GET /api/contacts|ContactsList
contacts.upsert|POST /api/contacts|ContactsUpsert
contacts.state|GET /api/contacts/state|ContactsState
modules.list|GET /api/modules|ModulesList
modules.open|POST /api/modules/open|ModulesOpen
modules.close|POST /api/modules/close|ModulesClose
modules.window|POST /api/modules/window|ModulesWindow
modules.windowClose|POST /api/modules/window/close|ModulesWindowClose
modules.windowShow|POST /api/modules/window/show|ModulesWindowShow
modules.windowPreview|POST /api/modules/window/preview|ModulesWindowPreview
modules.install|POST /api/modules/install|ModulesInstall
modules.uninstall|POST /api/modules/uninstall|ModulesUninstall
modules.pickFolder|-|PickModuleFolder
`;

function parseRow(line: string): Route {
  const [key, web, op, flags = ""] = line.split("|");
  const route: Route = { key, method: null, path: null, op: op === "-" ? null : op };
  if (web !== "-") {
    const sp = web.indexOf(" ");
    route.method = web.slice(0, sp) as HttpMethod;
    route.path = web.slice(sp + 1);
  }
  for (const f of flags.split(" ").filter(Boolean)) {
    if (f.startsWith("stream:")) route.stream = f.slice(7) as "chat" | "stt";
    else if (f === "raw") route.raw = true;
    else if (f === "binary") route.binary = true;
  }
  return route;
}

export const ROUTES: readonly Route[] = ROWS.trim().split("\n").map(parseRow);

const byKey = new Map(ROUTES.map((r) => [r.key, r]));

export function routeOf(key: string): Route | undefined {
  return byKey.get(key);
}
