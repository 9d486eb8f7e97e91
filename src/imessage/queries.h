// The two statements run against the Messages database, kept byte for byte as
// the readers expect them (line breaks and indentation included).
#pragma once

namespace keelhaven::imessage::detail {

inline constexpr char kConversationsQuery[] = R"sql(SELECT
                c.ROWID,
                c.chat_identifier,
                c.display_name,
                c.style,
                (SELECT m.text FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID
                 ORDER BY m.date DESC LIMIT 1) as last_message,
                (SELECT m.date FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID
                 ORDER BY m.date DESC LIMIT 1) as last_date,
                (SELECT COUNT(*) FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID AND m.is_read = 0 AND m.is_from_me = 0) as unread
             FROM chat c
             WHERE c.chat_identifier IS NOT NULL
             ORDER BY last_date DESC
             LIMIT ?1)sql";

inline constexpr char kMessagesQuery[] = R"sql(SELECT
                m.ROWID,
                m.text,
                m.is_from_me,
                m.date,
                m.is_read,
                m.cache_has_attachments,
                h.id as sender_id,
                (SELECT a.filename FROM attachment a
                 JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID
                 WHERE maj.message_id = m.ROWID LIMIT 1) as attachment_path,
                (SELECT a.mime_type FROM attachment a
                 JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID
                 WHERE maj.message_id = m.ROWID LIMIT 1) as attachment_mime
             FROM message m
             JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
             JOIN chat c ON c.ROWID = cmj.chat_id
             LEFT JOIN handle h ON h.ROWID = m.handle_id
             WHERE c.chat_identifier = ?1
             ORDER BY m.date DESC
             LIMIT ?2)sql";

}  // namespace keelhaven::imessage::detail
