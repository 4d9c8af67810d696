#pragma once
// The IMAP4rev1 client over implicit TLS (defined with the synchronisation code).
