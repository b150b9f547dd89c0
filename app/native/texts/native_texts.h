/*
 * Holds the constant texts of the daemon path, each a LocalText in kCodes order, so entry 1 is the
 * English one. local_text picks the entry for the page's or the desktop's language, and each text
 * is written once per language. Changing the order of any array would show another language's
 * text.
 */
#pragma once
// The native texts of the daemon road (authorization, alert, quit question),
// in the language order of language.h.

#include "app/native/texts/language.h"

namespace qv::native::texts {

// The alert's title; the language tests compare against its entries.
inline constexpr LocalText kAlertTitle = {
    "暂时无法连接", "Couldn't connect", "Не удалось подключиться", "تعذر الاتصال", "Bağlanılamadı", "Chưa thể kết nối"};

// Names the region page's choice as that page does in each language.
inline constexpr LocalText kEngineFailureHint = {
    "请检查网络后重试，或选择极速模式。",
    "Check your internet connection and try again, or select Fast mode.",
    "Проверьте сеть и повторите попытку или выберите «Быстрый режим».",
    "تحقق من الشبكة وحاول مجددًا، أو اختر الوضع السريع.",
    "Ağınızı kontrol edip yeniden deneyin veya Hızlı modu seçin.",
    "Kiểm tra mạng rồi thử lại hoặc chọn Chế độ Nhanh."};

// The alert's single button label. Several languages reuse "OK".
inline constexpr LocalText kAlertButton = {"好", "OK", "OK", "حسنًا", "Tamam", "OK"};

// This notice is shown while the system's authorization prompt waits for the user.
inline constexpr LocalText kAuthorizationNotice = {
    "请在系统窗口授权，随后将自动连接",
    "Approve the system prompt to connect",
    "Подтвердите запрос системы для подключения",
    "اسمح في نافذة النظام للاتصال",
    "Bağlanmak için sistem isteğini onaylayın",
    "Cho phép trong cửa sổ hệ thống để kết nối"};

// This is the administrator prompt's explanation for the first connection.
inline constexpr LocalText kAdministratorPrompt = {
    "首次连接需要授权，Quorvelin 将自动完成设置。",
    "Allow Quorvelin to finish setup and connect. This is needed for your first connection.",
    "Разрешите Quorvelin завершить настройку и подключиться. Это нужно при первом подключении.",
    "اسمح لـ Quorvelin بإكمال الإعداد والاتصال لأول مرة.",
    "İlk bağlantı için Quorvelin'e izin verin. Kurulum ve bağlantı otomatik tamamlanır.",
    "Cho phép Quorvelin tự hoàn tất thiết lập và kết nối lần đầu."};

// The message after authorization is refused; it asks for a new click on Connect.
inline constexpr LocalText kAuthorizationCancelled = {
    "已取消授权。准备好后，点连接即可重试。",
    "Authorization canceled. Click Connect when you are ready.",
    "Разрешение отменено. Нажмите «Подключить», чтобы повторить.",
    "تم إلغاء الإذن. اضغط اتصال للمحاولة مجددًا.",
    "İzin iptal edildi. Yeniden denemek için Bağlan'a basın.",
    "Đã hủy cấp quyền. Nhấn Kết nối để thử lại."};

}  // namespace qv::native::texts
