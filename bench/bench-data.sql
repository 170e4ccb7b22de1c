/* Benchmark data on top of the demo menu: a group of 40 products, table 20 with 20 lines. */
INSERT INTO GRUPOS VALUES (90, 'BENCH');
SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE i INTEGER = 1;
BEGIN
  WHILE (i <= 40) DO BEGIN
    INSERT INTO PRODUTOS VALUES (9000 + :i, 'PRODUTO DE TESTE ' || :i, 'UN', 'N', 90, '1', 'A');
    INSERT INTO ESTOQUE VALUES (9000 + :i, 1, 10 + :i, 100);
    i = i + 1;
  END
  i = 1;
  WHILE (i <= 20) DO BEGIN
    INSERT INTO LANCA_MESA (CODI_MES, SEQU_MES, PROD_MES, QUAN_MES, UNIT_MES, RESP_MES, FUNC_MES, ABER_MES)
      VALUES (20, :i, 9000 + :i, 1, 10 + :i, 'BENCH', 101, '2026-12-12 20:00:00');
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
