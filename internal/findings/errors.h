/*
 * Holds the shared set of error ids that the findings code returns when it turns down a value, a
 * change or a stored file. Each id pairs an identity with a base text, and the code that raises it
 * either returns it bare or puts its text first and then adds the offending value or record. A
 * caller can therefore branch on the id while a person still reads the detail.
 */
#pragma once
// The registry's refusals. Each is a sentinel a caller can test with
// Error::Is; the message always begins with the sentinel's text.

#include "internal/base/error.h"

namespace quorel::findings {

inline constexpr base::ErrorId kErrUnknownStatus{
    "неизвестный статус: допустимо fixed, open, known, unverified, archived"};
inline constexpr base::ErrorId kErrNotUTF8{"принятые байты не utf-8"};
inline constexpr base::ErrorId kErrUnknownPriority{
    "неизвестный приоритет: допустимо critical, high, medium, low"};
inline constexpr base::ErrorId kErrUnknownKind{
    "неизвестный kind: допустимо дефект, решение, замер"};
inline constexpr base::ErrorId kErrUnknownOrigin{"неизвестный origin: допустимо own, external"};
inline constexpr base::ErrorId kErrUnknownClass{
    "неизвестный класс: допустимо N1..N10 (природа отказа) или OTH"};
inline constexpr base::ErrorId kErrUnknownSubclass{
    "неизвестный подкласс: допустимо К1..К15 (шаг процесса)"};
// Raised for ids a caller supplies when adding or patching an entry; ids the store issues itself
// do not go through this check.
inline constexpr base::ErrorId kErrBadRegistryID{
    "registry id неверной формы: ожидается QUOREL-<номер> (прежние QUOREL-<класс>-<номер> "
    "принимаются)"};
inline constexpr base::ErrorId kErrRegistryIDTaken{"registry id уже занят другой записью"};
inline constexpr base::ErrorId kErrCodeTaken{"registry code уже занят другой записью"};
inline constexpr base::ErrorId kErrFixedNeedsEvidence{
    "нельзя перевести в fixed без evidence: предъявите, чем подтверждено закрытие"};
// Covers two cases: an address given without a source that matches just diag-auto entries, and a
// patch that would move such an entry to another source.
inline constexpr base::ErrorId kErrDiagAutoNotEditable{
    "diag-auto записи управляются только авто-конвейером"};
inline constexpr base::ErrorId kErrDiagAutoNeedsReason{
    "вердикт по diag-auto записи требует причины: пришлите непустой cause (почему это не "
    "дефект) или evidence (чем закрыто)"};
inline constexpr base::ErrorId kErrBadCount{
    "count не может быть отрицательным: счётчик считает наблюдения"};
inline constexpr base::ErrorId kErrRegistryAddressAmbiguous{
    "адрес записи неоднозначен: он совпал и с id, и с code разных записей"};
// Applies to deleting a fixed or known entry that has evidence; the force flag overrides it.
inline constexpr base::ErrorId kErrHistoryProtected{
    "запись закрыта с доказательством: это история, а не мусор"};
inline constexpr base::ErrorId kErrAliasesLost{"пустой aliases сотрёт исторические имена записи"};
inline constexpr base::ErrorId kErrBadGround{"основание разметки не принято"};
inline constexpr base::ErrorId kErrUnknownBacklogStatus{
    "неизвестный статус задачи: допустимо todo, in-progress, done"};
inline constexpr base::ErrorId kErrBacklogIDTaken{"backlog id уже занят другой записью"};
inline constexpr base::ErrorId kErrBacklogIDAmbiguous{
    "backlog id неоднозначен: несколько записей с этим id"};
inline constexpr base::ErrorId kErrStorageUnreadable{"книга не разобрана"};
// Once the store has noted this failure, registry edits and deletions are refused too, not just
// additions.
inline constexpr base::ErrorId kErrIDThresholdUnreadable{
    "порог счётчика адресов не разобран — выдача адресов отменена (нужен разбор файла "
    "registry-id-threshold.json)"};
// A blank file: treated like a missing one.
inline constexpr base::ErrorId kErrEmptyFile{"empty file"};

// "<sentinel> (прислано "<got>")": a value outside its allowed set.
base::Error BadValue(const base::ErrorId& id, std::string_view got);

}  // namespace quorel::findings
